// Drives the server with the official MCP TypeScript SDK client and prints
// what it saw as one JSON object on standard output.
//   node client.mjs <server binary> <Live port>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [binary, port] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: binary,
  args: ["serve"],
  env: { ...process.env, KESTRELUNE_PORT: String(port) },
  stderr: "inherit",
});
const client = new Client({ name: "interop-test", version: "1.0.0" });
await client.connect(transport);

const out = {};
out.serverVersion = client.getServerVersion();
out.capabilities = client.getServerCapabilities();
const { tools } = await client.listTools();
out.toolNames = tools.map((t) => t.name);

out.specCall = await client.callTool({ name: "get_playback_state", arguments: {} });
out.localCall = await client.callTool({ name: "connection_status", arguments: {} });

const progress = [];
out.jobCall = await client.callTool(
  {
    name: "sweep_parameter",
    arguments: { track: 0, device: 0, parameter: 0, end_value: 1.0 },
  },
  undefined,
  { onprogress: (p) => progress.push(p), timeout: 60000 },
);
out.progress = progress;

await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
