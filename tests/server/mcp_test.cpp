// The MCP layer in-process, over real pipes, with a table of stand-in tools.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "mcp.hpp"
#include "support/mcp_pipe.hpp"

namespace kestrelune {
namespace {

using testing::McpPipe;
using namespace std::chrono_literals;

// Builds the content array of a tool result with a single text item. The handlers answer with it
// and the tests use it for their expected values.
json text_items(const std::string& text) { return json::array({json{{"type", "text"}, {"text", text}}}); }

// Runs the server on its own thread, loop_, while the test body plays the client through client_.
// State that both threads touch during a test is atomic; tools_ is filled before the thread starts
// and not changed afterwards, so both may read it.
class McpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<mcp::Server>(io_.get_executor(), "kestrelune", "9.9.9");
        server_->on_list_tools([this]() -> asio::awaitable<std::vector<mcp::ToolDefinition>> {
            // Counted before the possible throw, so a failed listing counts too.
            ++listings_;
            if (fail_listing_) throw std::runtime_error("listing broke");
            co_return tools_;
        });
        server_->on_call_tool([this](const std::string& name, json args, mcp::RequestContext& ctx) {
            return call(name, std::move(args), ctx);
        });
        // "hidden" is left out of this table although call() answers it, which lets a test reach a
        // tool that no listing names. "broken" declares a type that JSON Schema does not know.
        tools_ = {
            {"echo", "Echoes text",
             json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}}},
            {"slow", "Waits", json{{"type", "object"}, {"properties", json::object()}}},
            {"fail", "Fails", json{{"type", "object"}, {"properties", json::object()}}},
            {"progress", "Reports progress", json{{"type", "object"}, {"properties", json::object()}}},
            {"args", "Shows its arguments", json{{"type", "object"}, {"properties", json::object()}}},
            {"limited", "Bounded number",
             json{{"type", "object"}, {"properties", {{"n", {{"type", "number"}, {"maximum", 600}}}}}}},
            {"broken", "Bad schema",
             json{{"type", "object"}, {"properties", {{"x", {{"type", "no-such-type"}}}}}}},
        };
        auto pair = McpPipe::make();
        client_ = std::move(pair.client);
        in_ = pair.server_in;
        out_ = pair.server_out;
        // The server coroutine is queued before the loop thread starts, so io_.run() finds work
        // and does not return at once.
        asio::co_spawn(io_, server_->run(in_, out_), [this](std::exception_ptr) {
            run_done_ = true;  // before the close that the client sees as the end
            ::close(out_);
            // Tells TearDown that this descriptor is already closed. The plain int is enough
            // because TearDown reads it after joining the loop thread.
            out_ = -1;
        });
        loop_ = std::thread([this] { io_.run(); });
    }

    // The order matters: closing the input lets the server finish by itself, and the wait allows
    // it 3000 x 10 ms, or 30 seconds. Stopping and joining the loop come next, and the descriptors
    // are closed last, when no thread can be using them.
    void TearDown() override {
        client_->close_input();
        for (int i = 0; i < 3000 && !run_done_; ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        loop_.join();
        ::close(in_);
        if (out_ >= 0) ::close(out_);
    }

    // Stands in for the real tools and runs on the loop thread. name and ctx are held by reference
    // across suspension, so they must outlive the coroutine.
    asio::awaitable<json> call(const std::string& name, json args, mcp::RequestContext& ctx) {
        ++calls_;
        if (name == "echo") co_return text_items(args["text"].get<std::string>());
        // Echoing the arguments as JSON lets a test see exactly what reached the handler.
        if (name == "args" || name == "hidden" || name == "limited") co_return text_items(args.dump());
        if (name == "fail") throw std::runtime_error("boom");
        if (name == "progress") {
            // Both notifications are sent before co_return, which is what puts them ahead of the
            // answer.
            if (!ctx.progress_token().is_null())
                for (double p : {0.5, 1.0})
                    ctx.send_notification("notifications/progress",
                                          json{{"progressToken", ctx.progress_token()}, {"progress", p}});
            co_return text_items("progressed");
        }
        if (name == "slow") {
            // Thirty seconds is far longer than the tests mean to wait, so this call normally ends
            // by cancellation. That makes async_wait throw; the flag records it, and the rethrow
            // keeps the call from ending as a normal result.
            asio::steady_timer t(co_await asio::this_coro::executor, 30s);
            try {
                co_await t.async_wait(asio::use_awaitable);
            } catch (const std::system_error&) {
                slow_cancelled_ = true;
                throw;
            }
            co_return text_items("slow done");
        }
        throw std::runtime_error("unexpected tool " + name);
    }

    // Used after a failure to show that the server still answers.
    json ping_ok(const json& id) {
        json r = client_->request(id, "ping");
        EXPECT_EQ(r["result"], json::object()) << r.dump();
        return r;
    }

    // Declared first and so destroyed last, after the server that was given its executor.
    asio::io_context io_;
    std::unique_ptr<mcp::Server> server_;
    std::unique_ptr<McpPipe> client_;
    std::vector<mcp::ToolDefinition> tools_;
    int in_ = -1, out_ = -1;
    std::thread loop_;
    std::atomic<bool> run_done_{false};
    std::atomic<int> calls_{0};
    std::atomic<int> listings_{0};
    std::atomic<bool> fail_listing_{false};
    std::atomic<bool> slow_cancelled_{false};
};

TEST_F(McpServerTest, InitializeAnswersTheClientsVersionWhenSpokenElseTheNewest) {
    json r = client_->initialize("2025-03-26");
    EXPECT_EQ(r["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(r["result"]["serverInfo"], (json{{"name", "kestrelune"}, {"version", "9.9.9"}}));
    EXPECT_EQ(r["result"]["capabilities"], (json{{"tools", {{"listChanged", false}}}}));

    // An unknown version gets the first entry of the supported list, so the newest version has to
    // stay at the front.
    json r2 = client_->request(2, "initialize", json{{"protocolVersion", "1999-01-01"}});
    EXPECT_EQ(r2["result"]["protocolVersion"], mcp::supported_protocol_versions().front());
}

TEST_F(McpServerTest, ListsEveryToolWithItsSchema) {
    json r = client_->request(1, "tools/list");
    ASSERT_EQ(r["result"]["tools"].size(), tools_.size());
    EXPECT_EQ(r["result"]["tools"][0],
              (json{{"name", "echo"}, {"description", "Echoes text"}, {"inputSchema", tools_[0].input_schema}}));
}

TEST_F(McpServerTest, AFailingListingIsAJsonRpcErrorWithCodeZero) {
    // Unlike a failing tool, a failing listing has no result to carry the error, so the
    // exception's text arrives as the JSON-RPC error message.
    fail_listing_ = true;
    json r = client_->request(1, "tools/list");
    EXPECT_EQ(r["error"]["code"], 0);
    EXPECT_EQ(r["error"]["message"], "listing broke");
    ping_ok(2);
}

TEST_F(McpServerTest, CallsAnswerWithTheHandlersContent) {
    client_->request(1, "tools/list");
    json r = client_->call(2, "echo", json{{"text", "hi"}});
    EXPECT_EQ(r, (json{{"content", text_items("hi")}, {"isError", false}}));
}

TEST_F(McpServerTest, ValidationFailureAnswersAnErrorResultWithoutRunningTheHandler) {
    client_->request(1, "tools/list");
    json r = client_->call(2, "echo", json{{"text", 5}});
    EXPECT_TRUE(r["isError"].get<bool>());
    // rfind with position 0 tests for a prefix: it can match just at the start of the text.
    EXPECT_EQ(r["content"][0]["text"].get<std::string>().rfind("Input validation error: ", 0), 0u) << r.dump();
    json missing = client_->call(3, "echo", json::object());
    EXPECT_TRUE(missing["isError"].get<bool>());
    // The message has to name the absent property, so that the caller can tell what to add.
    EXPECT_NE(missing["content"][0]["text"].get<std::string>().find("text"), std::string::npos) << missing.dump();
    // Zero calls shows that both inputs were refused before the handler ran.
    EXPECT_EQ(calls_, 0);
}

TEST_F(McpServerTest, BoundsAreCheckedAndUndeclaredPropertiesPass) {
    client_->request(1, "tools/list");
    // The maximum is inclusive, so 600 passes and 600.5 does not. "extra" passes because the
    // schema does not forbid additional properties.
    EXPECT_FALSE(client_->call(2, "limited", json{{"n", 600}, {"extra", true}})["isError"].get<bool>());
    EXPECT_TRUE(client_->call(3, "limited", json{{"n", 600.5}})["isError"].get<bool>());
}

TEST_F(McpServerTest, AToolWithABrokenSchemaAnswersAnErrorResult) {
    client_->request(1, "tools/list");
    json r = client_->call(2, "broken", json{{"x", 1}});
    EXPECT_TRUE(r["isError"].get<bool>());
    // The failure has to come from validation: call() is never entered, and the ping shows that
    // the server survived it.
    EXPECT_EQ(calls_, 0);
    ping_ok(3);
}

TEST_F(McpServerTest, ACallBeforeAnyListingListsFirstAndSkipsValidationForUnlistedNames) {
    json r = client_->call(1, "echo", json{{"text", 5}});
    EXPECT_TRUE(r["isError"].get<bool>());  // listed by the implicit listing, so validated
    EXPECT_EQ(listings_, 1);
    // A name not found in the first listing causes a second one, hence the count of 2. It is still
    // not listed, so there is no schema to check against and the arguments go straight to the
    // handler.
    json hidden = client_->call(2, "hidden", json{{"anything", 1}});
    EXPECT_FALSE(hidden["isError"].get<bool>());
    EXPECT_EQ(hidden["content"][0]["text"], R"({"anything":1})");
    EXPECT_EQ(listings_, 2);
}

TEST_F(McpServerTest, MissingArgumentsReachTheHandlerAsAnEmptyObject) {
    // The params hold no "arguments" key at all. The handler must still receive an object; a null
    // would print as "null" instead of "{}".
    json r = client_->request(1, "tools/call", json{{"name", "args"}});
    EXPECT_EQ(r["result"]["content"][0]["text"], "{}");
}

TEST_F(McpServerTest, HandlerFailuresBecomeErrorResultsWithTheirText) {
    json r = client_->call(1, "fail");
    EXPECT_EQ(r, (json{{"content", text_items("boom")}, {"isError", true}}));
    ping_ok(2);
}

TEST_F(McpServerTest, ProgressGoesOutOnlyWithATokenAndBeforeTheAnswer) {
    std::vector<json> seen;
    // seen collects the messages that arrive ahead of the answer, here the notifications for 0.5
    // and 1.0.
    json with_token = client_->request(
        1, "tools/call", json{{"name", "progress"}, {"_meta", {{"progressToken", "tok-1"}}}}, &seen);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"], "notifications/progress");
    EXPECT_EQ(seen[0]["params"]["progressToken"], "tok-1");
    EXPECT_FALSE(with_token["result"]["isError"].get<bool>());

    seen.clear();
    client_->request(2, "tools/call", json{{"name", "progress"}}, &seen);
    EXPECT_TRUE(seen.empty());
}

TEST_F(McpServerTest, RequestsRunConcurrently) {
    // Sent without waiting for an answer. If requests were served one after another, the echo
    // below would be held up for the slow tool's 30 seconds.
    client_->send(json{{"jsonrpc", "2.0"}, {"id", "s"}, {"method", "tools/call"}, {"params", {{"name", "slow"}}}});
    std::vector<json> before;
    json fast = client_->call("f", "echo", json{{"text", "first"}}, &before);
    EXPECT_EQ(fast["content"][0]["text"], "first");
    EXPECT_TRUE(before.empty());  // the slow call is still running
}

TEST_F(McpServerTest, ACancelledRequestIsStoppedAndGetsNoAnswer) {
    client_->send(json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", {{"name", "slow"}}}});
    // requestId has to equal the id of the running request, here the number 7.
    client_->send(json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}}}});
    std::vector<json> seen;
    client_->request(8, "ping", json::object(), &seen);
    // The handler notices the cancellation on the loop thread, so the flag is polled for up to 500
    // x 10 ms, or 5 seconds. The second ping then picks up any late answer to request 7, which
    // would show in seen.
    for (int i = 0; i < 500 && !slow_cancelled_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(slow_cancelled_);
    client_->request(9, "ping", json::object(), &seen);
    EXPECT_TRUE(seen.empty()) << seen.size();
}

TEST_F(McpServerTest, InputEndCancelsRunningRequestsWithoutAnswers) {
    client_->send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "slow"}}}});
    // Input lines arrive in order, so an answered ping shows that the slow request was read before
    // the input closes.
    ping_ok(2);
    client_->close_input();
    EXPECT_TRUE(client_->wait_eof(30.0));
    // Needs no further wait: the flag is set before the output is closed, and that close is the
    // end of file the client has just seen.
    EXPECT_TRUE(run_done_);
    EXPECT_TRUE(slow_cancelled_);
}

// One malformed or unserviceable line and the error it must produce. id is what the answer must
// carry: the request's own id if it was usable, otherwise null.
struct BadLine {
    // Also becomes part of the test's name, so it must be unique and use just letters, digits and
    // underscores.
    const char* name;
    std::string line;
    int code;
    json id;
};

// GoogleTest finds this by its name and argument type; without it, a failing case would be printed
// as raw bytes.
void PrintTo(const BadLine& bad, std::ostream* os) { *os << bad.name; }

class McpBadInputTest : public McpServerTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(McpBadInputTest, IsAnsweredWithAStandardErrorAndServingGoesOn) {
    const BadLine& bad = GetParam();
    // Sent as raw text because some of these lines are not JSON and could not be built as a json
    // value.
    client_->send_line(bad.line);
    auto reply = client_->read_message();
    ASSERT_TRUE(reply) << bad.name;
    EXPECT_EQ((*reply)["error"]["code"], bad.code) << reply->dump();
    EXPECT_EQ((*reply)["id"], bad.id) << reply->dump();
    ping_ok(99);
}

// The cases follow a request through the checks. Text that does not parse is a parse error, and
// JSON of the wrong shape is an invalid request. A sound request for an unknown method is method
// not found, and a known method with unusable params is invalid params.
INSTANTIATE_TEST_SUITE_P(
    Lines, McpBadInputTest,
    ::testing::Values(BadLine{"not_json", "this is not json", mcp::PARSE_ERROR, nullptr},
                      BadLine{"truncated", R"({"jsonrpc":"2.0","id":1,"method":)", mcp::PARSE_ERROR, nullptr},
                      BadLine{"array", "[1,2]", mcp::INVALID_REQUEST, nullptr},
                      BadLine{"wrong_version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", mcp::INVALID_REQUEST, 3},
                      BadLine{"object_id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", mcp::INVALID_REQUEST, nullptr},
                      BadLine{"numeric_method", R"({"jsonrpc":"2.0","id":4,"method":5})", mcp::INVALID_REQUEST, 4},
                      BadLine{"unknown_method", R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
                              mcp::METHOD_NOT_FOUND, 5},
                      BadLine{"call_without_name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
                              mcp::INVALID_PARAMS, 6},
                      BadLine{"arguments_not_object",
                              R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"args","arguments":[1]}})",
                              mcp::INVALID_PARAMS, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(McpServerTest, InvalidUtf8IsReplacedNotRefused) {
    client_->request(1, "tools/list");
    std::string line = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a)";
    // Appended separately because a raw string literal does not process \x escapes. Neither byte
    // can occur in valid UTF-8.
    line += "\xff\xfe";
    line += R"(b"}}})";
    client_->send_line(line);
    auto reply = client_->read_message();
    ASSERT_TRUE(reply);
    // Each bad byte becomes its own U+FFFD, which is EF BF BD in UTF-8. The literal is split
    // before "b" because b is a hex digit and would be read as part of the last escape.
    EXPECT_EQ((*reply)["result"]["content"][0]["text"], "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST_F(McpServerTest, UnknownNotificationsAndResponsesAreIgnored) {
    // A blank line, an unknown notification and a response to nothing the server asked: none may
    // be answered. Any reply would arrive before the ping's answer and land in seen.
    client_->send_line("   ");
    client_->send_line(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
    client_->send_line(R"({"jsonrpc":"2.0","id":"x","result":{}})");
    std::vector<json> seen;
    client_->request(1, "ping", json::object(), &seen);
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace kestrelune
