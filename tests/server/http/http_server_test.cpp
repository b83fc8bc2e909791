/*
 * Exercises the HTTP server over real sockets through ServedServer, Fetch and HttpConnection. The
 * tests cover response framing (Content-Length, chunked, HTTP/1.0 ended by close, statuses without
 * a body), keep-alive and pipelining, malformed requests, body limits, timeouts, cancellation on
 * disconnect, bounded routes, the connection cap, Host checks and shutdown. Each test starts its
 * own server with a handler and options, and handlers coordinate with the test thread through
 * promises and atomics, so that the test can act while a handler is blocked. Body sizes are
 * derived from ResponseWriter::kResponseBufferBytes, because the tests rely on a body larger than
 * that buffer committing the response.
 */
#include "server/http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/socket_base.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "http_test_client.h"
#include "http_test_transport.h"
#include "server/http/plain_text.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::HttpConnection;
using testing::ServedServer;

// A body of `n` bytes whose content shows where a byte went missing or was repeated.
std::string patternBody(size_t n) {
  std::string out(n, '\0');
  // Letters cycle with a shift every 26 bytes, so a missing or repeated run changes all the bytes
  // after it. For example, i=0 gives 'a', i=1 gives 'h', and i=26 gives (182 + 1) % 26 = 1, which
  // is 'b'.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

// Writes `body` in pieces of `piece` bytes.
void writeInPieces(ResponseWriter& w, std::string_view body, size_t piece) {
  // ASSERT only returns from this helper, so the handler keeps running after a failed write.
  for (size_t at = 0; at < body.size(); at += piece) {
    ASSERT_TRUE(w.Write(body.substr(at, piece)).ok());
  }
}

TEST(HttpServerTest, AnswersWithStatusHeadersAndBody) {
  ServedServer served([](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
    w.SetStatus(201);
    w.SetHeader("X-Path", req.path);
    w.SetHeader("x-path", req.path + "!");  // replaces, whatever the letter case
    w.SetHeader("X-Raw-Path", req.raw_path);
    w.SetHeader("X-Query", req.QueryValue("q").value_or("(none)"));
    (void)w.Write("body:" + req.body);
  });
  // %2F is decoded in path but kept in raw_path. In the query, + becomes a blank and %21 becomes
  // '!'.
  auto response = Fetch(served.Port(), "POST", "/a%2Fb/c?q=x+y%21", {}, "payload");
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->Header("X-Path"), "/a/b/c!");
  EXPECT_EQ(response->Header("X-Raw-Path"), "/a%2Fb/c");
  EXPECT_EQ(response->Header("X-Query"), "x y!");
  // "body:payload" is 5 + 7 = 12 bytes, and it is sent with a length instead of in chunks.
  EXPECT_EQ(response->Header("Content-Length"), "12");
  EXPECT_FALSE(response->chunked);
  EXPECT_EQ(response->body, "body:payload");
}

TEST(HttpServerTest, StreamsALargeBodyInChunks) {
  // Five buffers plus 12345 bytes, written in 1000-byte pieces that do not line up with the
  // buffer.
  const std::string body = patternBody(5 * ResponseWriter::kResponseBufferBytes + 12345);
  ServedServer served([&](const Request&, ResponseWriter& w, const base::ContextPtr&) {
    writeInPieces(w, body, 1000);
  });
  HttpConnection connection(served.Port());
  for (int round = 0; round < 2; ++round) {  // the connection is kept for the next request
    connection.Send("GET", "/big");
    auto response = connection.Read();
    ASSERT_TRUE(response.ok()) << response.error().Message();
    EXPECT_TRUE(response->chunked);
    EXPECT_FALSE(response->Header("Content-Length"));
    EXPECT_EQ(response->body.size(), body.size());
    // Uses == rather than EXPECT_EQ, so a failure does not print two large bodies.
    EXPECT_TRUE(response->body == body);
  }
}

TEST(HttpServerTest, Http10GetsTheLargeBodyUntilTheConnectionCloses) {
  const std::string body = patternBody(3 * ResponseWriter::kResponseBufferBytes);
  ServedServer served([&](const Request&, ResponseWriter& w, const base::ContextPtr&) {
    writeInPieces(w, body, 4096);
  });
  HttpConnection connection(served.Port());
  // HTTP/1.0 gets no chunked encoding: the body is sent as it is, and its end is marked by closing
  // the connection, which ReadToEnd reads up to.
  connection.SendRaw("GET /big HTTP/1.0\r\n\r\n");
  std::string raw = connection.ReadToEnd();
  size_t head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = raw.substr(0, head_end);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  // head_end + 4 skips the blank line that ends the head.
  EXPECT_TRUE(raw.substr(head_end + 4) == body);
}

TEST(HttpServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  ServedServer served([](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
    (void)w.Write(req.path);
  });
  HttpConnection connection(served.Port());
  connection.Send("GET", "/one");
  auto first = connection.Read();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->body, "/one");
  EXPECT_TRUE(first->keep_alive);
  // Two requests in one write: the second waits in the server's buffer for the first's answer.
  connection.SendRaw(
      "GET /two HTTP/1.1\r\nHost: localhost\r\n\r\nGET /three HTTP/1.1\r\nHost: localhost\r\n"
      "Connection: close\r\n\r\n");
  auto second = connection.Read();
  auto third = connection.Read();
  ASSERT_TRUE(second.ok() && third.ok());
  EXPECT_EQ(second->body, "/two");
  EXPECT_EQ(third->body, "/three");
  EXPECT_FALSE(third->keep_alive);
  // Connection: close on the last pipelined request makes the server close after answering it.
  EXPECT_TRUE(connection.ClosedByServer());
}

TEST(HttpServerTest, AnswersWithoutBodySendNoneAndKeepTheConnectionInStep) {
  ServedServer served([](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
    // The status comes from the query, so each case picks its own without changing the handler.
    if (auto status = req.QueryValue("status")) w.SetStatus(std::stoi(*status));
    w.SetHeader("Content-Type", "text/plain");
    (void)w.Write("twelve bytes");
  });
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> content_length;
  };
  // Even though the handler writes twelve bytes every time, HEAD, 204 and 304 must carry no body.
  // A HEAD of a 200 still reports the length a GET would get.
  const Case cases[] = {
      {"HEAD", "/", "12"},  // the length a GET would get
      {"GET", "/?status=204", std::nullopt},
      {"GET", "/?status=304", std::nullopt},
      {"HEAD", "/?status=204", std::nullopt},
  };
  HttpConnection connection(served.Port());
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.target;
    connection.Send(c.method, c.target);
    // Read is told to expect no body, so it does not wait for bytes that must not come.
    auto response = connection.Read(/*head_request=*/true);
    ASSERT_TRUE(response.ok()) << what;
    EXPECT_EQ(response->Header("Content-Length"), c.content_length) << what;
    // Nothing of the body was sent: the next answer on the connection parses cleanly.
    connection.Send("GET", "/");
    auto get = connection.Read();
    ASSERT_TRUE(get.ok()) << what;
    EXPECT_EQ(get->body, "twelve bytes") << what;
  }
}

TEST(HttpServerTest, AbortCutsTheResponseOff) {
  ServedServer served([](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
    // Writing more than the buffer commits the response, so the later 500 can no longer change the
    // status, and the client gets a message cut short.
    if (req.path == "/after-commit") {
      (void)w.Write(patternBody(ResponseWriter::kResponseBufferBytes + 10));
      ASSERT_TRUE(w.Committed());
      WritePlainTextError(w, 500, "too late for a status");
    } else {
      (void)w.Write("never sent");
      // Nothing is committed yet, so the aborted response sends nothing, and ReadToEnd gets an
      // empty string.
      w.Abort();
    }
  });
  auto cut = Fetch(served.Port(), "GET", "/after-commit");
  ASSERT_FALSE(cut.ok());
  // The client's parser has to report a partial message, which shows that the body stopped before
  // its announced end.
  EXPECT_NE(cut.error().Message().find("partial message"), std::string::npos)
      << cut.error().Message();

  HttpConnection before(served.Port());
  before.Send("GET", "/before-commit");
  EXPECT_EQ(before.ReadToEnd(), "");
}

TEST(HttpServerTest, MalformedRequestsAreRefusedAndTheConnectionCloses) {
  ServedServer served(
      [](const Request&, ResponseWriter& w, const base::ContextPtr&) { (void)w.Write("handled"); });
  struct Case {
    std::string raw;
    int status;
  };
  // A bad percent escape, a header line without a colon, and a 70 KiB header (70 << 10 = 71680
  // bytes), which must get 431 instead of 400.
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70 << 10, 'x') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    const std::string what = c.raw.substr(0, 30);
    HttpConnection connection(served.Port());
    connection.SendRaw(c.raw);
    auto response = connection.Read();
    ASSERT_TRUE(response.ok()) << what;
    EXPECT_EQ(response->status, c.status) << what;
    // Every refusal must also close the connection.
    EXPECT_TRUE(connection.ClosedByServer()) << what;
  }
}

TEST(HttpServerTest, BodyOverTheLimitReachesTheHandlerFlaggedAndClosesTheConnection) {
  HttpServerOptions options;
  // With a 1000-byte limit, exactly 1000 bytes still passes and the 5000-byte bodies are over.
  options.body_limit = 1000;
  ServedServer served(
      [](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
        (void)w.Write(req.body_too_large ? "too large" : "size " + std::to_string(req.body.size()));
      },
      options);
  struct Case {
    std::string name;
    testing::HeaderList headers;
    std::string body;
    std::string answer;
    bool closed;
  };
  const std::string big(5000, 'x');
  std::vector<Case> cases = {
      {"at the limit", {}, std::string(1000, 'x'), "size 1000", false},
      {"over by length", {}, big, "too large", true},
      {"over, expecting continue", {{"Expect", "100-continue"}}, big, "too large", true},
      {"under, expecting continue", {{"Expect", "100-continue"}}, "abc", "size 3", false},
  };
  for (const Case& c : cases) {
    HttpConnection connection(served.Port());
    connection.Send("POST", "/", c.headers, c.body);
    auto response = connection.Read();
    // With Expect: 100-continue, an interim 100 may arrive first and is skipped to reach the real
    // answer.
    if (response.ok() && response->status == 100) response = connection.Read();
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().Message();
    EXPECT_EQ(response->body, c.answer) << c.name;
    // A too-large body turns keep-alive off, while bodies within the limit keep the connection.
    EXPECT_EQ(!response->keep_alive, c.closed) << c.name;
  }

  // A chunked body has no length to check in advance: it is cut off while read.
  HttpConnection chunked(served.Port());
  // The chunk size line is hex, so 5000 bytes is announced as 1388.
  chunked.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big));
  auto response = chunked.Read();
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->body, "too large");
}

TEST(HttpServerTest, ListensOnLoopbackByDefault) {
  EXPECT_EQ(HttpServerOptions().address, "127.0.0.1");
  ServedServer served([](const Request&, ResponseWriter&, const base::ContextPtr&) {});
  // The listening socket's local address, as the kernel lists it: 0100007F is 127.0.0.1.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The port in four upper-case hex digits, for example 8080 as :1F90, which is how the table ends
  // a local address.
  std::string wanted = fmt::format(":{:04X}", served.Port());
  std::string local;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    // Keeps only rows in state 0A (listening) whose local address ends with the server's port.
    if (state == "0A" && address.ends_with(wanted)) local = address;
  }
  EXPECT_EQ(local, "0100007F" + wanted);
}

TEST(HttpServerTest, ListenReportsAPortInUse) {
  ServedServer first([](const Request&, ResponseWriter&, const base::ContextPtr&) {});
  HttpServerOptions options;
  // The second server binds the first one's port, so Listen must fail, with a message naming the
  // address, the port and the bind error.
  options.port = first.Port();
  HttpServer second(options, [](const Request&, ResponseWriter&, const base::ContextPtr&) {});
  auto listened = second.Listen();
  ASSERT_FALSE(listened.ok());
  EXPECT_EQ(listened.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.Port()));
}

TEST(HttpServerTest, ReadDeadlinesCloseSlowAndIdleConnections) {
  HttpServerOptions options;
  // Both limits are 200 ms: an unfinished head, an unfinished body, and a kept-alive connection
  // with no next request all have to be closed within them.
  options.request_read_timeout = 200ms;
  options.idle_timeout = 200ms;
  ServedServer served(
      [](const Request&, ResponseWriter& w, const base::ContextPtr&) { (void)w.Write("ok"); },
      options);
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"head cut short", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"body cut short", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"},
  };
  for (const Case& c : cases) {
    HttpConnection connection(served.Port());
    if (!c.sent.empty()) connection.SendRaw(c.sent);
    // A request that was never fully read gets no answer, only a close.
    EXPECT_TRUE(connection.ClosedByServer()) << c.name;  // closed without an answer
  }
  HttpConnection idle(served.Port());
  idle.Send("GET", "/");
  auto response = idle.Read();
  ASSERT_TRUE(response.ok());
  EXPECT_TRUE(response->keep_alive);
  // The answer promised keep-alive, but with no further request the idle timeout ends the
  // connection.
  EXPECT_TRUE(idle.ClosedByServer());
}

TEST(HttpServerTest, AClientThatStopsReadingIsDroppedWhileOthersAreServed) {
  HttpServerOptions options;
  options.write_timeout = 300ms;
  std::promise<void> streaming;
  std::promise<std::pair<std::string, bool>> dropped;  // the write error, and ctx ended
  ServedServer served(
      [&](const Request& req, ResponseWriter& w, const base::ContextPtr& ctx) {
        if (req.path != "/endless") {
          (void)w.Write("ok");
          return;
        }
        // Writes 64 KiB pieces without end, until a write fails.
        const std::string piece(64 << 10, 'x');
        for (size_t written = 0;; written += piece.size()) {
          // Tells the test the stream is under way, so that the other request is sent while this
          // handler is still writing.
          if (written == 4 * ResponseWriter::kResponseBufferBytes) streaming.set_value();
          auto result = w.Write(piece);
          if (!result.ok()) {
            dropped.set_value({result.error().Message(), ctx->Done()});
            return;
          }
        }
      },
      options);
  HttpConnection stalled(served.Port());
  // A 4 KiB receive buffer on a client that never reads makes the server's writes back up soon.
  stalled.transport().socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  stalled.Send("GET", "/endless");
  streaming.get_future().wait();

  // Another client must be served while the stalled one still holds its handler.
  auto other = Fetch(served.Port(), "GET", "/other");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->body, "ok");

  auto [error, ctx_ended] = dropped.get_future().get();
  // The write fails once write_timeout has passed, and the handler's context has already ended
  // when the handler sees the error.
  EXPECT_EQ(error, "write response: timed out");
  EXPECT_TRUE(ctx_ended);
}

TEST(HttpServerTest, AClientDisconnectCancelsTheHandlersContext) {
  // Before the answer is committed, and after: the handler then waits without writing, so no
  // failing write can tell it that the client is gone. Bytes the client sent after its request
  // (a pipelined request, stray bytes) do not hide its going.
  struct Case {
    const char* name;
    bool committed;
    const char* with_request;  // sent in the same write as the request
    const char* after_start;   // sent once the handler runs
  };
  const Case cases[] = {
      {"nothing more", false, "", ""},
      {"committed", true, "", ""},
      {"pipelined", false, "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n", ""},
      {"stray bytes", false, "", "\r\nxyz"},
  };
  for (const Case& c : cases) {
    std::promise<void> started;
    std::promise<bool> cancelled;
    // Each case gets its own server and promises, because a promise can be set only once.
    ServedServer served([&](const Request& req, ResponseWriter& w, const base::ContextPtr& ctx) {
      if (req.path == "/next") return;
      if (c.committed) {
        // Three buffers plus a Flush make sure the response is committed and sent before the
        // handler starts waiting.
        ASSERT_TRUE(w.Write(std::string(3 * ResponseWriter::kResponseBufferBytes, 'x')).ok());
        ASSERT_TRUE(w.Flush().ok());
      }
      started.set_value();
      // The handler writes nothing more, so only the cancellation caused by the disconnect can end
      // this wait.
      ctx->Wait();
      // The context's error must be cancellation, not a deadline.
      cancelled.set_value(ctx->Err()->Is(base::ErrorCode::kCanceled));
    });
    {
      HttpConnection connection(served.Port());
      connection.SendRaw(std::string("GET /long-query HTTP/1.1\r\nHost: localhost\r\n\r\n") +
                         c.with_request);
      started.get_future().wait();
      // Tests for a non-empty C string.
      if (*c.after_start != 0) connection.SendRaw(c.after_start);
    }  // the client goes away
    EXPECT_TRUE(cancelled.get_future().get()) << c.name;
  }
}

// However many requests of a bounded route arrive, the others are served; those beyond the
// bounded pool's threads and waiting places (none here) are refused at once.
TEST(HttpServerTest, ABoundedRouteNeverTakesTheThreadsOfTheOthers) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  HttpServerOptions options;
  options.bounded_routes = {"/query"};
  // One thread and no waiting places for /query, and two handler threads for everything else.
  options.bounded_threads = 1;
  options.bounded_waiting = 0;
  options.max_handler_threads = 2;
  ServedServer served(
      [&](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
        if (req.path == "/query") {
          ++started;
          released.wait();
        }
        (void)w.Write("done " + req.path);
      },
      options);
  HttpConnection running(served.Port());
  running.Send("GET", "/query");
  while (started.load() == 0) std::this_thread::yield();

  for (int i = 0; i < 3; ++i) {
    HttpConnection refused(served.Port());
    refused.Send("GET", "/query");
    auto answer = refused.Read();
    ASSERT_TRUE(answer.ok());
    // Each extra /query is refused at once with 503 and Retry-After, while /standard still gets a
    // thread each round.
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->Header("Retry-After"), "1");
    EXPECT_EQ(answer->body, "too many requests of this kind at once, try again shortly\n");
    HttpConnection other(served.Port());
    other.Send("GET", "/standard");
    auto served_answer = other.Read();
    ASSERT_TRUE(served_answer.ok());
    EXPECT_EQ(served_answer->body, "done /standard");
  }

  release.set_value();
  auto answer = running.Read();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->body, "done /query");
  // Only one /query handler ever ran, so the refused requests never reached the handler.
  EXPECT_EQ(started.load(), 1);
}

// At the cap, a new connection closes the oldest idle one; with none idle, it is refused.
TEST(HttpServerTest, AtTheConnectionCapTheOldestIdleConnectionMakesRoom) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  HttpServerOptions options;
  options.max_connections = 3;
  ServedServer served(
      [&](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
        if (req.path == "/busy") {
          ++busy;
          released.wait();
        }
        (void)w.Write("ok");
      },
      options);
  // Succeeds when an answer arrives and its body is "ok".
  auto exchange = [](HttpConnection& connection, const char* path) {
    connection.Send("GET", path);
    auto answer = connection.Read();
    return answer.ok() && answer->body == "ok";
  };
  // Three connections that have sent nothing yet: idle from the moment they are accepted, and
  // accepted in the order they were made, before the fourth. (One that has just been answered
  // turns idle a moment after its client has read the answer, so it would make a racy oldest.)
  HttpConnection first(served.Port());
  HttpConnection second(served.Port());
  HttpConnection third(served.Port());
  HttpConnection fourth(served.Port());
  // The fourth connection is over max_connections 3, so the first, the oldest idle one, is closed
  // while second and third stay usable.
  EXPECT_TRUE(exchange(fourth, "/ok"));
  EXPECT_TRUE(first.ClosedByServer());
  EXPECT_TRUE(exchange(second, "/ok"));

  // Three busy handlers hold all three connections, none of them idle, so the fifth has nothing to
  // evict.
  for (HttpConnection* connection : {&second, &third, &fourth}) connection->Send("GET", "/busy");
  while (busy.load() < 3) std::this_thread::yield();
  HttpConnection fifth(served.Port());
  EXPECT_TRUE(fifth.ClosedByServer());
  release.set_value();
  for (HttpConnection* connection : {&second, &third, &fourth}) {
    auto answer = connection->Read();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->body, "ok");
  }
}

// HTTP/1.1 asks for exactly one Host header; HTTP/1.0 may send none.
TEST(HttpServerTest, AMissingOrRepeatedHostIsABadRequest) {
  ServedServer served(
      [](const Request&, ResponseWriter& w, const base::ContextPtr&) { (void)w.Write("ok"); });
  struct Case {
    const char* request;
    int status;
  };
  // A repeated Host is refused on HTTP/1.0 as well; only a missing Host is allowed there.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET / HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    HttpConnection connection(served.Port());
    connection.SendRaw(c.request);
    auto response = connection.Read();
    ASSERT_TRUE(response.ok()) << c.request;
    EXPECT_EQ(response->status, c.status) << c.request;
  }
}

TEST(HttpServerTest, ShutdownCancelsRunningHandlersClosesIdleConnectionsAndReturns) {
  std::promise<void> started;
  ServedServer served([&](const Request& req, ResponseWriter& w, const base::ContextPtr& ctx) {
    if (req.path == "/quick") {
      (void)w.Write("quick");
      return;
    }
    started.set_value();
    ctx->Wait();
    // Written after the context ended, which shows that a cancelled handler can still send its
    // answer.
    WritePlainTextError(w, 503, "service shutting down");
  });
  HttpConnection idle(served.Port());
  idle.Send("GET", "/quick");
  ASSERT_TRUE(idle.Read().ok());

  HttpConnection running(served.Port());
  running.Send("GET", "/query");
  started.get_future().wait();

  // Cancels the waiting /query handler, whose 503 still reaches the client, with keep-alive turned
  // off. The idle connection is closed and the listener is gone, so a new connection throws.
  EXPECT_TRUE(served.Shutdown().ok());  // Serve has returned too
  auto response = running.Read();
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "service shutting down\n");
  EXPECT_FALSE(response->keep_alive);
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_THROW(HttpConnection{served.Port()}, boost::system::system_error);
}

TEST(HttpServerTest, ShutdownPastItsTimeLimitClosesWhatIsLeft) {
  std::promise<void> started;
  std::promise<void> release;
  std::promise<bool> write_failed;
  ServedServer served([&](const Request&, ResponseWriter& w, const base::ContextPtr&) {
    started.set_value();
    release.get_future().wait();  // a handler that does not watch its context
    auto written = w.Write(std::string(2 * ResponseWriter::kResponseBufferBytes, 'x'));
    write_failed.set_value(!written.ok());
  });
  HttpConnection running(served.Port());
  running.Send("GET", "/stuck");
  started.get_future().wait();

  // A 100 ms deadline while the handler ignores its context: Shutdown returns kDeadlineExceeded
  // and closes the connection that is left, so the handler's later write of two buffers fails.
  auto deadline = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto result = served.Server().Shutdown(*deadline);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(base::ErrorCode::kDeadlineExceeded));
  release.set_value();
  EXPECT_TRUE(write_failed.get_future().get());
  // Once the handler has finished, a second Shutdown succeeds.
  EXPECT_TRUE(served.Shutdown().ok());
}

}  // namespace
}  // namespace qv::http
