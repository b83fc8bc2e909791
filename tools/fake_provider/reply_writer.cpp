/*
 * Writes an HttpResponse onto a blocking TCP socket and can misbehave on purpose, following the
 * reply's Delivery mode. WriteReply builds the head with headerBlock, picks Content-Length or
 * chunked framing through Framing, and writes with send, which turns any write error into false.
 * The AfterReply it returns tells the caller whether to keep the connection, close it or reset it.
 * Waiting happens only through StopSignal's SleepFor.
 */
#include "fake_provider/reply_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <string_view>

namespace qv::fake {

// Unlisted statuses give an empty view, which each caller replaces with its own fallback.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

namespace {

std::string_view reasonPhraseOrStatus(int status) {
  std::string_view phrase = ReasonPhrase(status);
  return phrase.empty() ? "Status" : phrase;
}

// A body goes out whole after Content-Length, or with Transfer-Encoding: chunked as a run of
// chunks closed by a last, empty one.
struct Framing {
  bool chunked = false;

  std::string piece(std::string_view bytes) const {
    if (!chunked) return std::string(bytes);
    // Example: the 5-byte "hello" becomes its hex length 5, CRLF, the bytes, then CRLF.
    if (bytes.empty()) return {};  // an empty chunk would end the body
    return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
  }
  std::string_view end() const { return chunked ? "0\r\n\r\n" : ""; }
};

bool hasBody(int status) {
  // 1xx and 204 answers carry no body, so they get neither a length header nor body bytes.
  return status != 204 && status >= 200;
}

std::string headerBlock(const HttpResponse& response, bool keep_alive, const Framing& framing) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhraseOrStatus(response.status));
  if (!response.content_type.empty())
    head += fmt::format("Content-Type: {}\r\n", response.content_type);
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (hasBody(response.status)) {
    // Content-Length is the full body size even in truncate mode, which later sends only half of
    // the body.
    head += framing.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                            : fmt::format("Content-Length: {}\r\n", response.body.size());
  }
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

bool send(boost::asio::ip::tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

}  // namespace

AfterReply WriteReply(boost::asio::ip::tcp::socket& socket, const Reply& reply, bool keep_alive,
                      StopSignal& stop) {
  const HttpResponse& response = reply.response;
  std::string_view body = hasBody(response.status) ? std::string_view(response.body) : "";
  // The first half, rounded up, so a 5-byte body gives 3 bytes. The stall, reset and truncate
  // modes send only this part.
  std::string_view part = body.substr(0, (body.size() + 1) / 2);
  // A truncated answer promises the whole body in Content-Length, so it is never chunked.
  Framing framing{reply.chunked && hasBody(response.status) &&
                  reply.delivery != Delivery::kTruncate};
  std::string head = headerBlock(response, keep_alive, framing);
  switch (reply.delivery) {
    case Delivery::kNormal: {
      std::string whole = head;
      if (framing.chunked) {
        // Several chunks, so that a reader has to join them.
        std::size_t piece = std::clamp<std::size_t>((body.size() + 1) / 2, 1, 8192);
        for (std::size_t offset = 0; offset < body.size(); offset += piece) {
          whole += framing.piece(body.substr(offset, piece));
        }
      } else {
        whole += body;
      }
      whole += framing.end();
      // The head and body go out in a single write.
      if (!send(socket, whole)) return AfterReply::kClose;
      return keep_alive ? AfterReply::kKeepOpen : AfterReply::kClose;
    }
    case Delivery::kStall:
      // Sends the head and the first half, then holds the connection for the delay before closing;
      // the sleep's result is not checked because the connection closes either way.
      if (send(socket, head) && send(socket, framing.piece(part))) stop.SleepFor(reply.delay);
      return AfterReply::kClose;
    case Delivery::kSlow: {
      if (!send(socket, head)) return AfterReply::kClose;
      constexpr std::size_t kPieces = 10;
      // About ten pieces, with a pause before each. A 25-byte body gives 3-byte pieces, so 9
      // pieces with a pause of delay/9 each.
      std::size_t piece = std::max<std::size_t>(1, (body.size() + kPieces - 1) / kPieces);
      std::size_t pieces = (body.size() + piece - 1) / piece;
      auto pause = pieces == 0 ? reply.delay : reply.delay / static_cast<int>(pieces);
      for (std::size_t offset = 0; offset < body.size(); offset += piece) {
        // A false from SleepFor ends the reply early and closes the connection.
        if (!stop.SleepFor(pause)) return AfterReply::kClose;
        if (!send(socket, framing.piece(body.substr(offset, piece)))) return AfterReply::kClose;
      }
      if (!send(socket, framing.end())) return AfterReply::kClose;
      return keep_alive ? AfterReply::kKeepOpen : AfterReply::kClose;
    }
    case Delivery::kResetMidBody:
      if (send(socket, head)) send(socket, framing.piece(part));
      // A reset is asked for whether or not the writes succeeded.
      return AfterReply::kReset;
    case Delivery::kTruncate:
      // These are raw bytes rather than framing.piece, because truncated replies are never
      // chunked, so the client gets half of what Content-Length promised.
      if (send(socket, head)) send(socket, part);
      return AfterReply::kClose;
  }
  return AfterReply::kClose;
}

}  // namespace qv::fake
