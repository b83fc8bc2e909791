/*
 * Tests ResponseWriter::TakeConnection. It hands the handler the socket, the parsed request and
 * any bytes the server had already read past the request, and the server then sends nothing
 * itself. Taking over fails once the response is committed or the connection has been taken, and
 * later writes fail. Shutdown ends the handler's context and waits for the handler to return.
 */
#include "server/http/taken_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <istream>
#include <string>

#include "http_test_client.h"
#include "http_test_transport.h"
#include "server/http/response_writer.h"

namespace qv::http {
namespace {

namespace net = boost::asio;
using testing::HttpConnection;
using testing::ServedServer;

// Speaks a line protocol of its own on a taken connection: greets with what it was given, then
// echoes one line and closes.
void greetAndEcho(TakenConnection& taken) {
  // The target, a header and the buffered bytes go back in one line, so the client can check all
  // three arrived.
  std::string greeting = std::string(taken.request.target()) + " " +
                         std::string(taken.request["X-Proto"]) + " [" + taken.buffered + "]\n";
  net::write(taken.socket, net::buffer(greeting));
  net::streambuf line;
  net::read_until(taken.socket, line, '\n');
  net::write(taken.socket, line.data());
  taken.socket.close();
}

TEST(TakenConnectionTest, TheHandlerSpeaksOnTheConnectionAndTheServerSendsNothing) {
  ServedServer served([](const Request&, ResponseWriter& w, const base::ContextPtr&) {
    w.SetHeader("X-Never-Sent", "1");
    auto taken = w.TakeConnection();
    ASSERT_TRUE(taken.ok()) << taken.error().Message();
    greetAndEcho(*taken);
    EXPECT_FALSE(w.Write("after").ok());
    EXPECT_FALSE(w.TakeConnection().ok());
  });
  HttpConnection client(served.Port());
  // Bytes sent right behind the request were read by the server already: they come along.
  client.SendRaw("GET /chat HTTP/1.1\r\nHost: x\r\nX-Proto: line\r\n\r\nearly");
  net::streambuf greeting;
  size_t line = net::read_until(client.transport().socket, greeting, '\n');
  EXPECT_EQ(std::string(static_cast<const char*>(greeting.data().data()), line),
            "/chat line [early]\n");
  client.SendRaw("echo me\n");
  EXPECT_EQ(client.ReadToEnd(), "echo me\n");
}

TEST(TakenConnectionTest, ACommittedResponseCannotBeTakenOver) {
  // The body is sized to kResponseBufferBytes so that one Write fills the buffer and commits the
  // response.
  const std::string body(ResponseWriter::kResponseBufferBytes, 'x');
  ServedServer served([&](const Request&, ResponseWriter& w, const base::ContextPtr&) {
    ASSERT_TRUE(w.Write(body).ok());  // fills the buffer: committed
    ASSERT_TRUE(w.Committed());
    EXPECT_FALSE(w.TakeConnection().ok());
  });
  HttpConnection client(served.Port());
  client.Send("GET", "/");
  auto response = client.Read();
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->body, body);
}

TEST(TakenConnectionTest, ShutdownEndsTheHandlersContextAndWaitsForIt) {
  std::promise<void> taken_over;
  ServedServer served([&](const Request&, ResponseWriter& w, const base::ContextPtr& ctx) {
    auto taken = w.TakeConnection();
    ASSERT_TRUE(taken.ok()) << taken.error().Message();
    taken_over.set_value();
    // Blocks until Shutdown ends the context. The "bye" the client then reads shows that Shutdown
    // waited for the handler.
    ctx->Wait();
    net::write(taken->socket, net::buffer(std::string("bye\n")));
    taken->socket.close();
  });
  HttpConnection client(served.Port());
  client.Send("GET", "/stay");
  // Shutdown starts only after the handler owns the socket.
  taken_over.get_future().wait();
  EXPECT_TRUE(served.Shutdown().ok());
  EXPECT_EQ(client.ReadToEnd(), "bye\n");
}

}  // namespace
}  // namespace qv::http
