#pragma once

// Talking to the service binary's HTTP listener from end-to-end tests: where it listens (read from
// /proc, so a configured port of 0 works too) and requests whose bodies are counted as they
// arrive instead of being held whole.

#include <curl/curl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service_harness.h"

namespace qv::e2e {

struct ListeningSocket {
  std::string address;  // as inet_ntop writes it: "127.0.0.1", "0.0.0.0", "::1", "::"
  int port = 0;
};

// The TCP sockets in the LISTEN state that process `pid` holds.
std::vector<ListeningSocket> ListeningSockets(pid_t pid);

// Waits until the service has announced its GUI address and listens; its first listening socket.
// Throws std::runtime_error when the service ends or does not listen within the time limit.
ListeningSocket WaitUntilListening(ServiceProcess& service);

struct HttpAnswer {
  CURLcode code = CURLE_OK;  // CURLE_PARTIAL_FILE: the answer ended before its end (cut off)
  long status = 0;
  std::string content_type;
  std::string transfer_encoding;
  std::string body;         // the first bytes of the body (see Send's `keep`)
  std::string tail;         // the last bytes of the body (up to 64)
  std::uint64_t bytes = 0;  // body bytes received
  std::uint64_t lines = 0;  // line feeds among them
};

// Called with each piece of the body as it arrives; false ends the transfer from this side
// (the connection is closed, as a client that goes away would).
using BodyWatch = std::function<bool(std::string_view)>;

// One request over a fresh connection. At most `keep` body bytes are held in the answer.
// `headers` ("Name: value") are added to the request; a "Host" among them replaces curl's.
HttpAnswer Send(const std::string& method, const std::string& url, const std::string& body = "",
                const BodyWatch& watch = {}, std::size_t keep = std::size_t{1} << 20,
                const std::vector<std::string>& headers = {});

// The JSON body of a POST /query.
std::string QueryBody(const std::string& format, const std::string& sql);

}  // namespace qv::e2e
