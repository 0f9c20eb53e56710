// Bad input through MCP, against the real binary over pipes: malformed
// messages, broken byte sequences, oversized lines, wrongly typed arguments
// for every listed tool and paths that name no usable file. Each must get a
// clear answer (or, for a notification, none), and the same process must go
// on serving: every case ends with a protocol ping answered by it.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "mcp.hpp"
#include "support/mcp_pipe.hpp"
#include "support/test_env.hpp"
#include "support/wav_writer.hpp"

namespace kestrelune {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::FakeLiveProcess;
using testing::McpPipe;
using testing::result_text;
using testing::TempDir;
using testing::write_file;

const std::vector<std::string> kUnsetEnv = {"KESTRELUNE_SPEC", "KESTRELUNE_HOST", "KESTRELUNE_LOG",
                                             "KESTRELUNE_BEAT_REFERENCE"};
// Seconds, and an upper bound rather than a delay: a read ends as soon as its message is there.
// The bound has to leave room for lines of 64 MiB and more, also in sanitizer builds.
constexpr double kAnswerTimeout = 120.0;

// The server with the simulated Live behind it and a HOME of its own.
class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The recipe tests put pipes and links straight into this folder, and mkfifo and
        // create_symlink do not make missing parents.
        fs::create_directories(home_ / ".kestrelune" / "recipes");
        // A stand-in beat tracker that reads the file it is given, as the
        // real one does, and then reports a plain grid.
        tracker_ = testing::write_script(dir_ / "bin", "beat-reference",
                                         "cat -- \"$4\" > /dev/null\necho '[[0.5, 1.0, 1.5], [0.5]]'\n");
        // The start comes last because the environment needs the port of the simulated Live and
        // the path of the tracker script. Each test gets a process of its own, so ids, memory
        // peaks and recipe files of one test do not reach another.
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{KESTRELUNE_BINARY, "serve"},
            std::map<std::string, std::string>{{"KESTRELUNE_PORT", std::to_string(live_.port())},
                                               {"HOME", home_.path().string()},
                                               {"KESTRELUNE_BEAT_REFERENCE", tracker_.string()}},
            kUnsetEnv);
        // MCP wants the initialize handshake before ordinary requests, so the tests can send their
        // bad line as the first thing after it.
        mcp().initialize();
    }

    McpPipe& mcp() { return server_->mcp(); }

    // The same process still answers: a protocol ping, with nothing else
    // (no late or stray answer) arriving before its reply.
    void expect_still_serving(const std::string& what) {
        // Collects what arrives ahead of the pong. An answer wrongly given to a notification, or a
        // second answer to one bad line, turns up here instead of being skipped unnoticed.
        std::vector<json> stray;
        json pong;
        try {
            // The running number keeps ping ids distinct within a process, and the "alive-" prefix
            // keeps them apart from the ids that the test cases send themselves.
            pong = mcp().request("alive-" + std::to_string(++pings_), "ping", json::object(), &stray, kAnswerTimeout);
        } catch (const std::exception& e) {
            // FAIL returns from this helper only, so the calling test goes on to its next step
            // after a dead server has been reported.
            FAIL() << what << ": the server stopped answering (" << e.what() << ")\n" << server_->stderr_text();
        }
        EXPECT_EQ(pong["result"], json::object()) << what;
        // The message part is evaluated only when the check fails, that is when `stray` holds
        // something. That is why front() can stand here without a test for an empty vector.
        EXPECT_TRUE(stray.empty()) << what << ": unexpected message " << stray.front().dump();
    }

    // Gives back the tool's result even when the tool refused, so callers look at `isError`
    // themselves. A refusal is an ordinary result in MCP and not a protocol error.
    json call(const std::string& tool, const json& arguments) {
        return mcp().call("call-" + std::to_string(++calls_), tool, arguments, nullptr, kAnswerTimeout);
    }

    json list_tools() { return mcp().request("list", "tools/list")["result"]["tools"]; }

    // Ends the server (end of input) and gives its peak resident memory in
    // bytes over its whole life, as the system reports it for the ended child.
    std::size_t peak_rss_at_exit() {
        // The order is fixed: end of input lets the server finish, wait() collects it, and only
        // then is there a peak for the whole life. No call or ping can follow, so this belongs at
        // the very end of a test.
        mcp().close_input();
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_EQ(server_->wait(kAnswerTimeout), 0) << server_->stderr_text();
        // A peak of zero would satisfy any upper bound the callers check, so a missing measurement
        // has to fail here.
        EXPECT_GT(server_->peak_rss(), 0u);
        return server_->peak_rss();
    }

    // Members are destroyed in reverse order: the server goes first, then the simulated Live it
    // talks to, and the folders it works in last. Moving `server_` above the others would pull
    // them away from a running process.
    TempDir dir_;
    TempDir home_;
    fs::path tracker_;
    FakeLiveProcess live_;
    // Held by pointer because the process can start only in SetUp, once the tracker script has
    // been written.
    std::unique_ptr<ChildProcess> server_;
    int pings_ = 0;
    int calls_ = 0;
};

// --- malformed JSON-RPC ----------------------------------------------------

// What a line must bring back: a JSON-RPC error with `code` and `id`, a call
// result (code kResult) whose text holds `text`, or nothing (kNoAnswer).
constexpr int kResult = 1;
// Both markers are positive while the predefined JSON-RPC error codes are negative, so one `code`
// field can hold either kind without a clash.
constexpr int kNoAnswer = 2;

// One line to send and the answer it must draw. Cases differ only in this data; the single test
// body below decides from `code` which of the other fields it looks at.
struct BadLine {
    // Also becomes part of the GoogleTest test name, so it has to be unique within its suite and
    // made of letters, digits and underscores.
    const char* name;
    // A std::string so that a case can hold NUL bytes. The line end is left out, since the test
    // sends it separately.
    std::string bytes;
    int code;
    // Null is what JSON-RPC prescribes when the id could not be read or is not a valid one. Kept
    // as json so that the type counts too: the number 7 and the string "7" are different ids.
    json id = nullptr;
    // Looked at only for kResult; for errors the code is compared, and the message merely has to
    // be non-empty.
    std::string text = "";
};

// GoogleTest finds this through argument-dependent lookup. Without it a parameter would be printed
// as the raw bytes of the object, which says nothing about the case.
void PrintTo(const BadLine& bad, std::ostream* os) { *os << bad.name; }

// SetUp runs once per parameter, so each bad line meets a fresh server, and cases may reuse an id
// such as 1.
class BadLineTest : public BadInputTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadLineTest, IsAnsweredAsJsonRpcSaysAndServingGoesOn) {
    const BadLine& bad = GetParam();
    mcp().send_raw(bad.bytes);
    // Sent for every case, also the empty one, which thereby becomes an empty line. A case ending
    // in "\r" becomes a line with a CRLF end.
    mcp().send_raw("\n");
    // Silence is shown by the ping and not by a read: waiting for a message that must not come
    // would take the full time-out in each of these cases.
    if (bad.code == kNoAnswer) {
        expect_still_serving(bad.name);
        return;
    }
    auto reply = mcp().read_message(kAnswerTimeout);
    // ASSERT, since the optional is dereferenced from here on.
    ASSERT_TRUE(reply) << bad.name << ": no answer\n" << server_->stderr_text();
    EXPECT_EQ((*reply)["jsonrpc"], "2.0") << reply->dump();
    EXPECT_EQ((*reply)["id"], bad.id) << reply->dump();
    // MCP reports a failed tool call as a normal result with `isError` set, so there is no error
    // code to compare and the text has to identify the failure.
    if (bad.code == kResult) {
        ASSERT_TRUE(reply->contains("result")) << reply->dump();
        EXPECT_EQ((*reply)["result"]["isError"], true) << reply->dump();
        EXPECT_NE(result_text((*reply)["result"]).find(bad.text), std::string::npos) << reply->dump();
    } else {
        ASSERT_TRUE(reply->contains("error")) << reply->dump();
        // A JSON-RPC response carries either `error` or `result`, not both.
        EXPECT_FALSE(reply->contains("result")) << reply->dump();
        EXPECT_EQ((*reply)["error"]["code"], bad.code) << reply->dump();
        EXPECT_FALSE((*reply)["error"]["message"].get<std::string>().empty()) << reply->dump();
    }
    // Also catches a line that was answered twice, for example if the second request in
    // "two_messages_on_one_line" were served after the parse error.
    expect_still_serving(bad.name);
}

// `id` and `params` are pasted in as raw JSON text, which lets cases build ids that are not
// allowed. A string id must bring its own quotes: R"("g")" gives "id":"g", while "1.5" gives the
// number 1.5. With empty `params` the member is left out, so ("1", "ping", "") gives
// {"jsonrpc":"2.0","id":1,"method":"ping"}.
std::string request_line(const std::string& id, const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"" +
           (params.empty() ? "" : R"(,"params":)" + params) + "}";
}

// What decides the answer is how far a line can be understood. Text that does not parse is a parse
// error with a null id. A bad envelope is an invalid request, which returns the id if that was
// usable: "a" comes back, but 1.5, true or null do not, nor does -9223372036854775809, one below
// the smallest signed 64-bit integer. A message without an id is a notification and gets silence,
// even for "tools/call"; an explicit null id is not the same and is refused. The 100000 open
// brackets must end in an error, not in exhausted stack.
INSTANTIATE_TEST_SUITE_P(
    Malformed, BadLineTest,
    ::testing::Values(
        BadLine{"not_json", "this is not json", mcp::PARSE_ERROR},
        BadLine{"truncated", R"({"jsonrpc":"2.0","id":1,"method":"ping")", mcp::PARSE_ERROR},
        BadLine{"truncated_in_string", R"({"jsonrpc":"2.0","id":1,"method":"pi)", mcp::PARSE_ERROR},
        BadLine{"two_messages_on_one_line", request_line("1", "ping", "") + request_line("2", "ping", ""),
                mcp::PARSE_ERROR},
        BadLine{"byte_order_mark", "\xEF\xBB\xBF" + request_line("1", "ping", ""), mcp::PARSE_ERROR},
        BadLine{"nested_too_deeply", std::string(100000, '['), mcp::PARSE_ERROR},
        BadLine{"batch", "[" + request_line("1", "ping", "") + "," + request_line("2", "ping", "") + "]",
                mcp::INVALID_REQUEST},
        BadLine{"empty_batch", "[]", mcp::INVALID_REQUEST},
        BadLine{"number", "42", mcp::INVALID_REQUEST},
        BadLine{"string", R"("ping")", mcp::INVALID_REQUEST},
        BadLine{"null", "null", mcp::INVALID_REQUEST},
        BadLine{"boolean", "true", mcp::INVALID_REQUEST},
        BadLine{"jsonrpc_missing", R"({"id":"a","method":"ping"})", mcp::INVALID_REQUEST, "a"},
        BadLine{"jsonrpc_1_0", R"({"jsonrpc":"1.0","id":"b","method":"ping"})", mcp::INVALID_REQUEST, "b"},
        BadLine{"jsonrpc_number", R"({"jsonrpc":2.0,"id":"c","method":"ping"})", mcp::INVALID_REQUEST, "c"},
        BadLine{"method_missing", R"({"jsonrpc":"2.0","id":"d"})", mcp::INVALID_REQUEST, "d"},
        BadLine{"method_number", R"({"jsonrpc":"2.0","id":"e","method":5})", mcp::INVALID_REQUEST, "e"},
        BadLine{"method_null", R"({"jsonrpc":"2.0","id":"f","method":null})", mcp::INVALID_REQUEST, "f"},
        BadLine{"method_object", R"({"jsonrpc":"2.0","id":7,"method":{"name":"ping"}})", mcp::INVALID_REQUEST, 7},
        BadLine{"id_null", request_line("null", "ping", ""), mcp::INVALID_REQUEST},
        BadLine{"id_fraction", request_line("1.5", "ping", ""), mcp::INVALID_REQUEST},
        BadLine{"id_boolean", request_line("true", "ping", ""), mcp::INVALID_REQUEST},
        BadLine{"id_object", request_line(R"({"n":1})", "ping", ""), mcp::INVALID_REQUEST},
        BadLine{"id_array", request_line("[1]", "ping", ""), mcp::INVALID_REQUEST},
        BadLine{"id_below_64_bits", request_line("-9223372036854775809", "ping", ""), mcp::INVALID_REQUEST},
        BadLine{"params_number", request_line(R"("g")", "ping", "5"), mcp::INVALID_PARAMS, "g"},
        BadLine{"params_array", request_line(R"("h")", "tools/list", "[1]"), mcp::INVALID_PARAMS, "h"},
        BadLine{"params_string", request_line(R"("i")", "tools/call", R"("connection_status")"), mcp::INVALID_PARAMS,
                "i"},
        BadLine{"unknown_method", request_line(R"("j")", "resources/list", ""), mcp::METHOD_NOT_FOUND, "j"},
        BadLine{"notification_sent_with_an_id", request_line(R"("k")", "notifications/cancelled", ""),
                mcp::METHOD_NOT_FOUND, "k"},
        BadLine{"call_without_name", request_line(R"("l")", "tools/call", R"({"arguments":{}})"),
                mcp::INVALID_PARAMS, "l"},
        BadLine{"call_name_number", request_line(R"("m")", "tools/call", R"({"name":5})"), mcp::INVALID_PARAMS,
                "m"},
        BadLine{"call_name_null", request_line(R"("n")", "tools/call", R"({"name":null})"), mcp::INVALID_PARAMS,
                "n"},
        BadLine{"call_arguments_array",
                request_line(R"("o")", "tools/call", R"({"name":"connection_status","arguments":[1]})"),
                mcp::INVALID_PARAMS, "o"},
        BadLine{"call_arguments_string",
                request_line(R"("p")", "tools/call", R"({"name":"connection_status","arguments":"x"})"),
                mcp::INVALID_PARAMS, "p"},
        BadLine{"call_arguments_number",
                request_line(R"("q")", "tools/call", R"({"name":"connection_status","arguments":3})"),
                mcp::INVALID_PARAMS, "q"},
        BadLine{"call_unknown_tool", request_line(R"("r")", "tools/call", R"({"name":"no_such_tool"})"), kResult,
                "r", "[UNKNOWN_COMMAND] no tool named 'no_such_tool'"},
        BadLine{"notification_unknown_method", R"({"jsonrpc":"2.0","method":"notifications/no_such_thing"})",
                kNoAnswer},
        BadLine{"notification_of_a_request_method", R"({"jsonrpc":"2.0","method":"tools/call","params":{}})",
                kNoAnswer},
        BadLine{"notification_with_bad_params", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":7})",
                kNoAnswer},
        BadLine{"cancel_of_unknown_request",
                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":{"x":[]}}})",
                kNoAnswer},
        BadLine{"response_nobody_asked_for", R"({"jsonrpc":"2.0","id":"s","result":{}})", kNoAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

// --- bytes and line ends ----------------------------------------------------

const std::string kReplacement = "\xEF\xBF\xBD";

// The name goes between the quotes unescaped, so raw bytes and backslash escapes reach the server
// exactly as the case spells them. An unknown name is useful here: the error text repeats it and
// so shows what the server made of the bytes.
std::string call_line(const std::string& id, const std::string& name) {
    return request_line(id, "tools/call", R"({"name":")" + name + R"("})");
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, BadLineTest,
    ::testing::Values(
        BadLine{"invalid_byte_in_a_string", call_line("1", "no_\xFF_tool"), kResult, 1,
                "no tool named 'no_" + kReplacement + "_tool'"},
        BadLine{"cut_sequence_in_a_string", call_line("2", "no_\xC3(_tool"), kResult, 2,
                "no tool named 'no_" + kReplacement + "(_tool'"},
        BadLine{"overlong_slash", call_line("3", "no_\xC0\xAF_tool"), kResult, 3, "no tool named 'no_"},
        BadLine{"encoded_surrogate", call_line("4", "no_\xED\xA0\x80_tool"), kResult, 4, "no tool named 'no_"},
        BadLine{"five_byte_form", call_line("5", "no_\xF8\x88\x80\x80\x80_tool"), kResult, 5, "no tool named 'no_"},
        BadLine{"lone_high_surrogate_escape", call_line("6", R"(no_\ud800_tool)"), kResult, 6,
                "no tool named 'no_" + kReplacement + "_tool'"},
        BadLine{"lone_low_surrogate_escape", call_line("7", R"(no_\udc00_tool)"), kResult, 7,
                "no tool named 'no_" + kReplacement + "_tool'"},
        BadLine{"swapped_surrogate_escapes", call_line("8", R"(no_\udc00\ud800_tool)"), kResult, 8,
                "no tool named 'no_" + kReplacement + kReplacement + "_tool'"},
        BadLine{"escaped_nul_in_a_string", call_line("9", R"(no_\u0000_tool)"), kResult, 9,
                R"(no tool named 'no_\x00_tool')"},
        BadLine{"invalid_byte_in_a_key", request_line("10", "tools/call", "{\"na\xFFme\":\"connection_status\"}"),
                mcp::INVALID_PARAMS, 10},
        BadLine{"invalid_byte_in_the_id", request_line("\"\xFF\"", "tools/call", R"({"name":"no_such_tool"})"),
                kResult, kReplacement, "no tool named"},
        BadLine{"nul_byte_in_a_string", call_line("11", std::string("no_\0_tool", 9)), mcp::PARSE_ERROR},
        BadLine{"nul_byte_between_members", std::string(R"({"jsonrpc":"2.0",)") + '\0' + R"("id":12,"method":"ping"})",
                mcp::PARSE_ERROR},
        BadLine{"raw_control_character_in_a_string", call_line("13", "no_\x01_tool"), mcp::PARSE_ERROR},
        BadLine{"crlf_line_end", call_line("14", "no_such_tool") + "\r", kResult, 14, "no tool named 'no_such_tool'"},
        BadLine{"empty_line", "", kNoAnswer},
        BadLine{"blank_line", " \t  ", kNoAnswer},
        BadLine{"lone_carriage_return", "\r", kNoAnswer},
        BadLine{"several_blank_lines", "\n\n \r\n\t\n", kNoAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

// --- huge lines ----------------------------------------------------------------

constexpr std::size_t MiB = std::size_t(1) << 20;

// Writes `total` bytes of `unit` repeated, in pieces.
void send_repeated(McpPipe& pipe, char unit, std::size_t total) {
    // One piece is built and sent again and again, so the test itself needs 1 MiB and not the
    // whole line.
    const std::string piece(MiB, unit);
    // The last piece is shortened so that exactly `total` bytes go out: 2.5 MiB are sent as 1, 1
    // and 0.5. `total - sent` cannot wrap, since the loop runs only while `sent` is smaller. No
    // line end is added; callers send it when the line is to end.
    for (std::size_t sent = 0; sent < total; sent += piece.size())
        pipe.send_raw(std::string_view(piece).substr(0, std::min(piece.size(), total - sent)));
}

TEST_F(BadInputTest, ARequestCarryingA64MiBStringIsServed) {
    // Leaves the "padding" string open, so that the bulk can be streamed into it without building
    // the message in memory.
    mcp().send_raw(R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"connection_status",)"
                   R"("arguments":{"padding":")");
    send_repeated(mcp(), 'x', 64 * MiB);
    // Closes the string, then `arguments`, `params` and the message, in that order.
    mcp().send_raw("\"}}}\n");
    auto reply = mcp().read_message(kAnswerTimeout);
    ASSERT_TRUE(reply) << server_->stderr_text();
    EXPECT_EQ((*reply)["id"], "big");
    // Cut to 500 characters because a reply that repeats the padding would flood the test log.
    ASSERT_TRUE(reply->contains("result")) << reply->dump().substr(0, 500);
    // A full answer from the tool, and not only an accepted line. It presumes that the line limit
    // lies above 64 MiB; otherwise the request would be refused unread.
    EXPECT_EQ(json::parse(result_text((*reply)["result"]))["connected"], true);
    expect_still_serving("after a 64 MiB request");
}

TEST_F(BadInputTest, SixtyFourMiBOfGarbageIsOneParseErrorAndTheNextLineIsServed) {
    // Below the line limit, so the garbage is read to its end and handed to the parser: hence
    // PARSE_ERROR and not the INVALID_REQUEST of an over-long line.
    send_repeated(mcp(), '#', 64 * MiB);
    mcp().send_raw("\n" + request_line(R"("next")", "tools/list", "") + "\n");
    auto error = mcp().read_message(kAnswerTimeout);
    ASSERT_TRUE(error) << server_->stderr_text();
    EXPECT_EQ((*error)["error"]["code"], mcp::PARSE_ERROR) << error->dump();
    // Reading the listing directly after the error shows that the garbage drew one answer only; a
    // second error would be the message found here.
    auto listing = mcp().read_message(kAnswerTimeout);
    ASSERT_TRUE(listing);
    EXPECT_EQ((*listing)["id"], "next");
    EXPECT_FALSE((*listing)["result"]["tools"].empty());
    expect_still_serving("after 64 MiB of garbage");
}

// A line past the limit is refused as soon as it passes it (the client need
// not send its end to hear about it), its bytes are dropped rather than
// kept, and reading resumes after its line end.
TEST_F(BadInputTest, ALineLongerThanTheLimitIsRefusedEarlyWithoutGrowingMemory) {
    // AddressSanitizer's shadow memory and quarantine add to the resident
    // set, so its bound is wider, still below the six times the limit that
    // is sent; ThreadSanitizer's shadow is several times what the program
    // touches, which leaves nothing to measure.
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t rss_allowance = 0;
#elif defined(__SANITIZE_ADDRESS__)
    // A multiple of MAX_LINE_BYTES, not a number of bytes. Zero, as in the branch above, switches
    // the measurement off.
    constexpr std::size_t rss_allowance = 5;
#else
    // The test sends six times the limit plus 1 MiB in one line, so a server that kept the skipped
    // bytes would end at about twice this bound.
    constexpr std::size_t rss_allowance = 3;
#endif
    // Deliberately without a line end: the answer read next must come while the line is still
    // open. The extra 1 MiB puts the line clearly past the limit.
    send_repeated(mcp(), '{', mcp::MAX_LINE_BYTES + MiB);
    auto error = mcp().read_message(kAnswerTimeout);
    ASSERT_TRUE(error) << "no answer before the line ended\n" << server_->stderr_text();
    // The line is refused before it is parsed, so there is no id to return.
    EXPECT_EQ((*error)["id"], nullptr);
    EXPECT_EQ((*error)["error"]["code"], mcp::INVALID_REQUEST) << error->dump();
    // The client is told the limit as a decimal number, so that it can tell how much it may send.
    EXPECT_NE((*error)["error"]["message"].get<std::string>().find(std::to_string(mcp::MAX_LINE_BYTES)),
              std::string::npos);

    // Five times the limit more of the same line: no second answer, and the
    // server never held more than a few times the limit (the buffer of one
    // line up to the limit, briefly twice while it grows), far below what
    // was sent.
    send_repeated(mcp(), '{', 5 * mcp::MAX_LINE_BYTES);
    // The first newline ends the line being dropped; what follows it has to be treated as a
    // message again.
    mcp().send_raw("\n" + request_line(R"("after")", "ping", "") + "\n");
    // The next message must already be the pong. A second refusal of the same line would be read
    // here and fail the id check.
    auto pong = mcp().read_message(kAnswerTimeout);
    ASSERT_TRUE(pong) << server_->stderr_text();
    EXPECT_EQ((*pong)["id"], "after") << pong->dump();
    EXPECT_EQ((*pong)["result"], json::object());
    expect_still_serving("after an over-long line");
    // Comes after the last ping because taking the peak shuts the server down.
    if (rss_allowance > 0) {
        EXPECT_LT(peak_rss_at_exit(), rss_allowance * mcp::MAX_LINE_BYTES) << "the skipped line was kept in memory";
    }
}

TEST_F(BadInputTest, TheLimitItselfIsStillReadAndOneByteMoreIsNot) {
    // '#' cannot start JSON, so the code shows which way the line went: PARSE_ERROR means it was
    // read whole and parsed, INVALID_REQUEST that it was refused for its length. The line end does
    // not count towards the limit, as exactly MAX_LINE_BYTES plus a newline still passes.
    send_repeated(mcp(), '#', mcp::MAX_LINE_BYTES);
    mcp().send_raw("\n");
    auto at_limit = mcp().read_message(kAnswerTimeout);
    ASSERT_TRUE(at_limit) << server_->stderr_text();
    EXPECT_EQ((*at_limit)["error"]["code"], mcp::PARSE_ERROR) << at_limit->dump();

    // Sent to the same process, so this also shows that a line of full length leaves nothing
    // behind that would change how the next is counted.
    send_repeated(mcp(), '#', mcp::MAX_LINE_BYTES + 1);
    mcp().send_raw("\n");
    auto past_limit = mcp().read_message(kAnswerTimeout);
    ASSERT_TRUE(past_limit) << server_->stderr_text();
    EXPECT_EQ((*past_limit)["error"]["code"], mcp::INVALID_REQUEST) << past_limit->dump();
    expect_still_serving("after lines at and past the limit");
}

// Standard input that is a file is read by a thread of its own; the limit
// holds there too, and a last line without its end is still served.
TEST(BadInputFromAFile, AnOverLongLineIsRefusedAndTheRestServed) {
    TempDir dir;
    const fs::path input = dir / "in.jsonl";
    {
        // The inner block closes the stream at its end, which writes out what is still buffered
        // before the server opens the file.
        std::ofstream out(input, std::ios::binary);
        const std::string piece(MiB, '{');
        // The comparison includes equality, so the total always ends above the limit: for a limit
        // of n whole MiB this writes n + 1 of them.
        for (std::size_t sent = 0; sent <= mcp::MAX_LINE_BYTES; sent += piece.size()) out << piece;
        // Three lines in all: the over-long one, a proper ping, and 3 MiB of brackets that end
        // with the file instead of a newline.
        out << "\n" << R"({"jsonrpc":"2.0","id":"after","method":"ping"})" << "\n" << std::string(3 * MiB, '[');
    }
    ProcessOptions opts;
    opts.timeout_seconds = 120;
    // Ping and the two refusals do not depend on Live, so no simulated one is started for this
    // test.
    opts.env = {{"KESTRELUNE_PORT", "1"}};
    // The binary and the input path are passed as $0 and $1 and not pasted into the script, so
    // spaces or quotes in them do no harm. `exec` puts the server in the shell's place, so the
    // exit status is the server's own.
    auto r = run_process({"/bin/sh", "-c", "exec \"$0\" serve < \"$1\"", KESTRELUNE_BINARY, input.string()}, opts);
    ASSERT_TRUE(r.ok()) << r.err;
    std::vector<json> answers;
    std::istringstream lines(r.out);
    // json::parse throws on anything that is not JSON, so a stray log line on standard output
    // would fail the test too.
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    ASSERT_EQ(answers.size(), 3u) << r.out;
    EXPECT_EQ(answers[0]["error"]["code"], mcp::INVALID_REQUEST);
    // Compared as a whole object, so an additional member would fail as well.
    EXPECT_EQ(answers[1], json::parse(R"({"jsonrpc":"2.0","id":"after","result":{}})"));
    EXPECT_EQ(answers[2]["error"]["code"], mcp::PARSE_ERROR);
}

// --- wrong argument types, for every listed tool -----------------------------

// The JSON types a property schema allows ("number" takes integers too).
std::set<std::string> allowed_types(const json& property) {
    // A schema without "type" gives the empty set, which callers must handle: the property test
    // fails on it, and valid_value falls through to null. A list such as ["string", "null"] gives
    // both names.
    std::set<std::string> types;
    if (!property.contains("type")) return types;
    const json& t = property["type"];
    if (t.is_string()) types.insert(t.get<std::string>());
    if (t.is_array())
        for (const json& one : t) types.insert(one.get<std::string>());
    // In JSON Schema an integer is also a number. Without this the test would expect 7 to be
    // refused where 2.5 is allowed.
    if (types.count("number")) types.insert("integer");
    return types;
}

// One value of every JSON type, named as JSON Schema names them.
const std::vector<std::pair<std::string, json>>& one_of_each_type() {
    // Static because a reference is returned. The names must match the schema's spelling, as they
    // are looked up in the set from allowed_types. The number has a fraction since a value like
    // 2.0 counts as an integer in JSON Schema.
    static const std::vector<std::pair<std::string, json>> values = {
        {"string", "not the right type"}, {"integer", 7},         {"number", 2.5},
        {"boolean", true},                {"null", nullptr},      {"array", json::array({1, "two"})},
        {"object", json{{"k", 1}}},
    };
    return values;
}

// A value the schema accepts, for what a call must carry (required members
// of objects and the least number of array items, recursively).
json valid_value(const json& schema) {
    // An enum comes before the type, because a made-up value such as "x" would not be among those
    // it lists.
    if (schema.contains("enum")) return schema["enum"][0];
    const std::set<std::string> types = allowed_types(schema);
    // Taken for "number" schemas too, since allowed_types adds "integer" to them. The minimum is
    // used where there is one: {"type":"integer","minimum":1} gives 1, and without it the value is
    // 0.
    if (types.count("integer")) return schema.value("minimum", json(0));
    if (types.count("number")) return schema.value("minimum", json(0.0));
    if (types.count("string")) return "x";
    if (types.count("boolean")) return false;
    if (types.count("array")) {
        json items = json::array();
        // Only as many items as needed: "minItems" 2 with string items gives ["x", "x"], and
        // without "minItems" the array stays empty.
        for (int i = 0; i < schema.value("minItems", 0); ++i) items.push_back(valid_value(schema.value("items", json::object())));
        return items;
    }
    if (types.count("object")) {
        json object = json::object();
        // Optional members are left out, so the value stays the smallest one that can be accepted.
        // A required name that has no definition gets an empty schema and therefore null.
        const json properties = schema.value("properties", json::object());
        for (const json& r : schema.value("required", json::array()))
            object[r.get<std::string>()] = valid_value(properties.value(r.get<std::string>(), json::object()));
        return object;
    }
    return nullptr;
}

TEST_F(BadInputTest, EveryPropertyOfEveryToolRefusesEveryWrongType) {
    // The cases come from the server's own listing, so a newly added tool is covered without a
    // change here.
    const json tools = list_tools();
    // A short or empty listing would let the loops below pass with little or nothing checked.
    ASSERT_GT(tools.size(), 19u);
    int checked = 0;
    for (const json& tool : tools) {
        const std::string name = tool["name"].get<std::string>();
        const json& schema = tool["inputSchema"];
        const json properties = schema.value("properties", json::object());
        const json required = schema.value("required", json::array());
        // Valid in every required member, so that a call with one thing changed can be refused
        // only for that change.
        const json base = valid_value(schema);

        for (const auto& [property, definition] : properties.items()) {
            const std::set<std::string> allowed = allowed_types(definition);
            // A property without a declared type fails the test instead of being skipped, because
            // nothing could be checked for it.
            ASSERT_FALSE(allowed.empty()) << name << "." << property << " has no type to check against";
            for (const auto& [type, value] : one_of_each_type()) {
                // A string property is thus tried with the six other types, while a number
                // property skips both "integer" and "number" and is tried with five.
                if (allowed.count(type)) continue;
                json arguments = base;
                arguments[property] = value;
                const std::string what = name + "." + property + " = " + value.dump();
                json result = call(name, arguments);
                EXPECT_EQ(result["isError"], true) << what << " was accepted: " << result.dump();
                const std::string text = result_text(result);
                // rfind with position 0 is a test for a prefix. It proves that the schema check
                // refused the value before the tool ran, and not that the tool stumbled over it
                // later.
                EXPECT_EQ(text.rfind("Input validation error: ", 0), 0u) << what << ": " << text;
                EXPECT_NE(text.find("[" + property + "]"), std::string::npos) << what << ": " << text;
                ++checked;
            }
        }
        // Each required member is removed in turn from an otherwise valid call, and the refusal
        // has to name the one that is absent.
        for (const json& r : required) {
            json arguments = base;
            arguments.erase(r.get<std::string>());
            json result = call(name, arguments);
            EXPECT_EQ(result["isError"], true) << name << " without " << r << ": " << result.dump();
            EXPECT_NE(result_text(result).find(r.get<std::string>()), std::string::npos)
                << name << " without " << r << ": " << result_text(result);
        }
        // The keyword may be absent, which counts as true, or hold a schema; only a literal false
        // forbids unknown members, so only then is a refusal expected.
        if (schema.value("additionalProperties", json(true)) == false) {
            json arguments = base;
            arguments["no_such_property"] = 1;
            EXPECT_EQ(call(name, arguments)["isError"], true) << name << " took an unknown property";
        }
    }
    // Guards against a run in which each property was skipped and the test proved nothing.
    ASSERT_GT(checked, 0);
    expect_still_serving("after every wrong type");
}

// --- paths that name no usable file --------------------------------------------

struct BadPath {
    // Used in failure messages and, in the test of the exact "file not found" text, as the key by
    // which a path is picked.
    const char* name;
    fs::path path;
};

class PathToolTest : public BadInputTest {
protected:
    void SetUp() override {
        BadInputTest::SetUp();
        // The entries carry audio extensions, so a check of the file name alone would let them
        // through; the kind of file or its content has to give them away.
        fs::create_directories(dir_ / "folder.wav");
        ::mkfifo((dir_ / "pipe.wav").c_str(), 0600);
        ::mkfifo((dir_ / "pipe.adg").c_str(), 0600);
        // Following this link leads to a device that never reaches an end of file, so the tool has
        // to look at the target's kind before it reads.
        fs::create_symlink("/dev/zero", dir_ / "zero.wav");
        fs::create_symlink("/dev/urandom", dir_ / "noise.mp3");
        write_file(dir_ / "text.mp3", "this is no audio at all\n");
        write_file(dir_ / "text.wav", "this is no audio at all\n");
        // A format chunk that claims four gigabytes in a 44-byte file.
        testing::write_bytes(dir_ / "huge_format.wav",
                             testing::riff_wave("fmt " + testing::le32_bytes(0xFFFFFFF0u) + std::string(16, '\0')));
    }

    // Three kinds of trouble: paths without a regular file behind them, sources that block or
    // never end, and regular files whose content is not usable audio. Opening the pipe for reading
    // would wait for a writer, and none of the tests provides one.
    std::vector<BadPath> bad_paths() const {
        return {
            {"missing", dir_ / "missing.wav"},
            {"folder", dir_ / "folder.wav"},
            {"dev_null", "/dev/null"},
            {"dev_zero", "/dev/zero"},
            {"dev_urandom", "/dev/urandom"},
            {"fifo", dir_ / "pipe.wav"},
            {"link_to_dev_zero", dir_ / "zero.wav"},
            {"link_to_dev_urandom", dir_ / "noise.mp3"},
            {"text_as_mp3", dir_ / "text.mp3"},
            {"text_as_wav", dir_ / "text.wav"},
            {"huge_format_chunk", dir_ / "huge_format.wav"},
        };
    }

    // Calls `tool` with each bad path put in by `with_path`; each must fail
    // with a clear message, within the answer time-out.
    void expect_refused_everywhere(const std::string& tool, const std::function<json(const std::string&)>& with_path,
                                   const std::vector<BadPath>& paths) {
        for (const BadPath& bad : paths) {
            const std::string what = tool + " on " + bad.name;
            // A tool that opened the pipe or read a device would show up here as a call that does
            // not return within kAnswerTimeout.
            json result = call(tool, with_path(bad.path.string()));
            EXPECT_EQ(result["isError"], true) << what << ": " << result.dump();
            const std::string text = result_text(result);
            // More than 20 characters, so that a bare error code does not pass for an explanation.
            EXPECT_GT(text.size(), 20u) << what << ": " << text;
            // If the schema check had refused the call, the path would never have been tried and
            // the case would prove nothing.
            EXPECT_EQ(text.find("Input validation error"), std::string::npos) << what << ": " << text;
            // A ping after each path, so that a server that hangs or dies is reported with the
            // path that caused it.
            expect_still_serving(what);
        }
    }

    // The peak covers all calls of the test, including memory long since freed. It must therefore
    // be the last step.
    void expect_bounded_memory(const std::string& what) {
        // Ends the server: nothing above has any reason to hold more than a
        // few dozen MiB.
        EXPECT_LT(peak_rss_at_exit(), 512 * MiB) << what;
    }
};

TEST_F(PathToolTest, AudioAnalysisAndBeatGridTools) {
    // The inner lambda copies `key`, because it outlives the call that the parameter belongs to.
    auto file = [](const std::string& key) {
        return [key](const std::string& p) { return json{{key, p}}; };
    };
    expect_refused_everywhere("analyze_audio", file("file"), bad_paths());
    // The same paths with another kind of analysis, so that a file check is shown to come before
    // this one as well.
    expect_refused_everywhere("analyze_audio", [](const std::string& p) { return json{{"file", p}, {"kind", "chords"}}; },
                              bad_paths());
    expect_refused_everywhere("analyze_beatgrid", file("file"), bad_paths());
    expect_refused_everywhere("detect_sections", file("file"), bad_paths());
    expect_refused_everywhere("align_tracks", [](const std::string& p) { return json{{"file_a", p}, {"file_b", p}}; },
                              bad_paths());
    expect_bounded_memory("audio tools");
}

TEST_F(PathToolTest, FileNotFoundNamesThePathForEveryKindOfNonFile) {
    // Only names without a regular file behind them. The text files and the huge format chunk do
    // exist, so they fail later and with other messages.
    for (const char* name : {"missing", "folder", "dev_null", "dev_zero", "fifo", "link_to_dev_zero"}) {
        fs::path path;
        for (const BadPath& bad : bad_paths())
            if (std::string(bad.name) == name) path = bad.path;
        json result = call("analyze_audio", json{{"file", path.string()}});
        // The path is repeated as the caller gave it: for the link the message names zero.wav in
        // the test folder, not /dev/zero.
        EXPECT_EQ(result_text(result), "[INTERNAL] AudioError: file not found: " + path.string()) << name;
    }
}

TEST_F(PathToolTest, TranscriptionRefusesBeforeAnyOutsideProgramRuns) {
    // Leaves `use_measured_grid` at its default, so the refusal comes on the way that measures the
    // grid first.
    expect_refused_everywhere(
        "transcribe_audio_to_clip",
        [](const std::string& p) { return json{{"file", p}, {"track", 0}, {"scene", 0}}; }, bad_paths());
    // Without the measured grid the transcriber's own file check is reached.
    expect_refused_everywhere("transcribe_audio_to_clip",
                              [](const std::string& p) {
                                  return json{{"file", p}, {"track", 0}, {"scene", 0},
                                              {"use_measured_grid", false}, {"bpm", 120}};
                              },
                              bad_paths());
}

// The beat tracker opens the path itself: a pipe or a device must never
// reach it (it would wait on the pipe, or read the device, until its
// half-hour limit).
TEST_F(PathToolTest, WarpGridCheckNeverHandsAPipeOrDeviceToTheTracker) {
    expect_refused_everywhere("check_warp_grid", [](const std::string& p) { return json{{"file", p}}; }, bad_paths());
    // The exact text matters: it shows a refusal by the file check, where a tracker that had been
    // started would have gone on reading the device through `cat`.
    for (const char* path : {"/dev/zero", "/dev/urandom"}) {
        json result = call("check_warp_grid", json{{"file", path}});
        EXPECT_EQ(result_text(result), std::string("[UNSUPPORTED] file not found: ") + path);
    }
    json fifo = call("check_warp_grid", json{{"file", (dir_ / "pipe.wav").string()}});
    EXPECT_EQ(result_text(fifo), "[UNSUPPORTED] file not found: " + (dir_ / "pipe.wav").string());
}

TEST_F(PathToolTest, RackToolSourceAndDestinationFolders) {
    const fs::path out = dir_ / "racks";
    std::vector<BadPath> sources = bad_paths();
    // Adds a pipe with the extension of a rack, since the others are named like audio and could be
    // turned away for that alone.
    sources.push_back({"fifo_adg", dir_ / "pipe.adg"});
    expect_refused_everywhere(
        "customize_rack",
        [&](const std::string& p) {
            return json{{"source", p}, {"macro_names", {{"0", "Cutoff"}}}, {"dest_dir", out.string()}};
        },
        sources);
    // Folders that cannot be created or written into: a device, a pipe, an existing regular file,
    // and a path that would need that file to be a folder.
    const std::vector<BadPath> folders = {{"dev_null", "/dev/null"},
                                          {"fifo", dir_ / "pipe.adg"},
                                          {"regular_file", dir_ / "text.wav"},
                                          {"under_a_file", dir_ / "text.wav" / "sub"}};
    expect_refused_everywhere(
        "customize_rack",
        [&](const std::string& p) {
            return json{{"source", (dir_ / "text.wav").string()}, {"macro_names", {{"0", "Cutoff"}}}, {"dest_dir", p}};
        },
        folders);
    expect_bounded_memory("rack tool");
}

TEST_F(PathToolTest, ClipToolDestinationFolders) {
    // The clip has to exist before the folders are tried; otherwise each save would fail for want
    // of a clip and say nothing about the folder.
    json made = call("generate_drum_pattern", json{{"track", 0}, {"scene", 0}, {"seed", 1}});
    ASSERT_EQ(made["isError"], false) << made.dump();
    const std::vector<BadPath> folders = {{"dev_null", "/dev/null"},
                                          {"dev_zero", "/dev/zero"},
                                          {"fifo", dir_ / "pipe.wav"},
                                          {"regular_file", dir_ / "text.wav"}};
    expect_refused_everywhere(
        "save_clip_to_library",
        [](const std::string& p) { return json{{"track", 0}, {"scene", 0}, {"dest_dir", p}}; }, folders);
    // The same clip still saves into a real folder afterwards.
    json saved = call("save_clip_to_library", json{{"track", 0}, {"scene", 0}, {"dest_dir", (dir_ / "clips").string()}});
    // The test does not create "clips" itself, so this also shows that the tool makes a missing
    // destination folder.
    EXPECT_EQ(saved["isError"], false) << saved.dump();
}

// No file name holds a NUL: a path with one must not reach the system cut
// short at it (and so name another file than the one asked for).
TEST_F(PathToolTest, APathWithANulCharacterNamesNoFile) {
    // A real, readable file, one second of 440 Hz in two equal channels. It has to be usable: if a
    // path were cut at the NUL, the tools would find this file and succeed, which the checks below
    // would notice.
    const fs::path good = dir_ / "good.wav";
    std::vector<double> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5 * std::sin(2 * M_PI * 440.0 * double(i) / 44100.0);
    testing::write_wav(good, {tone, tone}, 44100);
    // Built with a count because a "\0" literal would be taken as an empty string and add nothing.
    const std::string cut = good.string() + std::string(1, '\0');
    // The expected text ends where the NUL stands, so it names a file that does exist. The refusal
    // shows that the full path was judged, not the part before the NUL.
    const std::string not_found = "file not found: " + good.string();

    EXPECT_EQ(result_text(call("analyze_audio", json{{"file", cut + ".mp3"}, {"kind", "loudness"}})),
              "[INTERNAL] AudioError: " + not_found);
    EXPECT_EQ(result_text(call("analyze_beatgrid", json{{"file", cut + "x"}})), "[INTERNAL] AudioError: " + not_found);
    EXPECT_EQ(result_text(call("check_warp_grid", json{{"file", cut + "x"}})), "[UNSUPPORTED] " + not_found);
    EXPECT_EQ(result_text(call("transcribe_audio_to_clip", json{{"file", cut + "x"},
                                                                {"track", 0},
                                                                {"scene", 0},
                                                                {"use_measured_grid", false},
                                                                {"bpm", 120}})),
              "[UNSUPPORTED] " + not_found);
    EXPECT_EQ(result_text(call("customize_rack",
                               json{{"source", cut + ".adg"}, {"macro_names", {{"0", "x"}}}, {"dest_dir", dir_.path().string()}})),
              "[INVALID_PARAMS] " + not_found);

    json made = call("generate_drum_pattern", json{{"track", 0}, {"scene", 0}, {"seed", 1}});
    ASSERT_EQ(made["isError"], false) << made.dump();
    const fs::path folder = dir_ / "clips";
    // Cut at the NUL, this path would name "clips", so a tool that passed it on unchecked would
    // create that folder and save there.
    json saved = call("save_clip_to_library",
                      json{{"track", 0}, {"scene", 0}, {"dest_dir", folder.string() + std::string(1, '\0') + "/../elsewhere"}});
    EXPECT_EQ(saved["isError"], true) << saved.dump();
    EXPECT_NE(result_text(saved).find("Invalid argument"), std::string::npos) << result_text(saved);
    // The error alone is not enough: the shortened folder must not have been made along the way.
    EXPECT_FALSE(fs::exists(folder));
    expect_still_serving("paths with a NUL");
}

// Recipe files are found by listing the user's folder: a pipe or a link to
// a device named like a recipe must be listed as unreadable, not read.
TEST_F(PathToolTest, RecipeFilesThatAreNoFiles) {
    // SetUp created this folder before the server started. The entries are added while it runs, so
    // the listing has to read the folder at the time of the call.
    const fs::path user = home_ / ".kestrelune" / "recipes";
    ::mkfifo((user / "stuck.json").c_str(), 0600);
    fs::create_symlink("/dev/zero", user / "endless.json");
    fs::create_symlink("/dev/urandom", user / "noise.json");
    fs::create_directories(user / "folder.json");
    // Nothing creates the target, so the entry exists in the listing but cannot be opened.
    fs::create_symlink(dir_ / "missing.json", user / "dangling.json");

    // Opening stuck.json would wait for a writer, so the mere return of this call already shows
    // that the pipe was left alone.
    json listed = call("list_recipes", json::object());
    ASSERT_EQ(listed["isError"], false) << listed.dump();
    const json listing = json::parse(result_text(listed));
    std::set<std::string> unreadable;
    for (const json& entry : listing["recipes"]) {
        if (!entry.contains("error")) continue;
        const std::string name = entry["name"].get<std::string>();
        unreadable.insert(name);
        // These three must be refused for their kind, and the message gives the link's own path,
        // not the device. For the folder and the dangling link any error will do.
        if (name == "stuck" || name == "endless" || name == "noise") {
            EXPECT_EQ(entry["error"], "unreadable recipe file: not a regular file: '" + (user / (name + ".json")).string() + "'");
        }
    }
    // Compared as a whole set: a missing name means a bad entry was dropped silently, and an
    // additional one means that a proper recipe was reported as unreadable.
    EXPECT_EQ(unreadable, (std::set<std::string>{"stuck", "endless", "noise", "folder", "dangling"}));
    expect_still_serving("list_recipes");

    // Asking for a recipe by name is a second way to the same files, so the listing's check does
    // not cover it. Both tools are tried with all three entries, each followed by a ping.
    for (const char* name : {"stuck", "endless", "noise"}) {
        for (const char* tool : {"plan_recipe", "run_recipe"}) {
            json result = call(tool, json{{"recipe", name}});
            EXPECT_EQ(result["isError"], true) << tool << " " << name << ": " << result.dump();
            expect_still_serving(std::string(tool) + " " + name);
        }
    }
    // Last, as it ends the server. Its peak would show if one of the endless devices had been read
    // into memory at any point of the test.
    expect_bounded_memory("recipe tools");
}

}  // namespace
}  // namespace kestrelune
