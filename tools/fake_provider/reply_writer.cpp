#include "fake_provider/reply_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <string_view>

namespace qv::fake {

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

std::string headerBlock(const HttpResponse& response, bool keep_alive) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, reasonPhraseOrStatus(response.status));
  if (!response.content_type.empty())
    head += fmt::format("Content-Type: {}\r\n", response.content_type);
  if (response.status != 204 && response.status >= 200) {
    head += fmt::format("Content-Length: {}\r\n", response.body.size());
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
  std::string_view body = response.body;
  std::string_view part = body.substr(0, (body.size() + 1) / 2);
  switch (reply.delivery) {
    case Delivery::kNormal: {
      std::string whole = headerBlock(response, keep_alive);
      if (response.status != 204) whole += body;
      if (!send(socket, whole)) return AfterReply::kClose;
      return keep_alive ? AfterReply::kKeepOpen : AfterReply::kClose;
    }
    case Delivery::kStall:
      if (send(socket, headerBlock(response, keep_alive)) && send(socket, part)) {
        stop.SleepFor(reply.delay);
      }
      return AfterReply::kClose;
    case Delivery::kSlow: {
      if (!send(socket, headerBlock(response, keep_alive))) return AfterReply::kClose;
      constexpr std::size_t kPieces = 10;
      std::size_t piece = std::max<std::size_t>(1, (body.size() + kPieces - 1) / kPieces);
      std::size_t pieces = (body.size() + piece - 1) / piece;
      auto pause = pieces == 0 ? reply.delay : reply.delay / static_cast<int>(pieces);
      for (std::size_t offset = 0; offset < body.size(); offset += piece) {
        if (!stop.SleepFor(pause)) return AfterReply::kClose;
        if (!send(socket, body.substr(offset, piece))) return AfterReply::kClose;
      }
      return keep_alive ? AfterReply::kKeepOpen : AfterReply::kClose;
    }
    case Delivery::kResetMidBody:
      if (send(socket, headerBlock(response, keep_alive))) send(socket, part);
      return AfterReply::kReset;
    case Delivery::kTruncate:
      if (send(socket, headerBlock(response, keep_alive))) send(socket, part);
      return AfterReply::kClose;
  }
  return AfterReply::kClose;
}

}  // namespace qv::fake
