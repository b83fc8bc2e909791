/*
 * Finds where a process listens by matching the socket inodes among its open descriptors in /proc
 * against the LISTEN rows of /proc/net/tcp and /proc/net/tcp6, and sends single HTTP requests
 * through libcurl. WaitUntilListening waits for the service's address line, then polls
 * ListeningSockets until a socket shows up or the process ends. Send feeds each body piece to
 * onBody, which counts bytes and line feeds, keeps a bounded prefix and a 64-byte tail, and lets a
 * BodyWatch abort the transfer; onHeader records the transfer encoding.
 */
#include "http_e2e_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qv::e2e {
namespace {

// Inodes of the sockets among the process's open files.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // Link targets read "socket:[<inode>]": dropping the 8-character prefix and the closing
    // bracket leaves the number that the tcp tables list in their inode column.
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// /proc/net/tcp6 writes an address as four 32-bit words in host byte order.
std::string addressText(const std::string& hex) {
  unsigned char bytes[16] = {};
  const std::size_t words = hex.size() / 8;
  for (std::size_t w = 0; w < words; ++w) {
    const std::uint32_t word =
        static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
    for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(word >> (8 * b));
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text, sizeof text);
  return text;
}

bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name in parentheses may hold spaces or ')', so the state letter is found two
  // characters past the last ')'. A zombie ("Z") or an unreadable stat file counts as ended.
  const std::size_t state = line.rfind(')');
  return state == std::string::npos || line.substr(state + 2, 1) == "Z";
}

struct Transfer {
  HttpAnswer answer;
  const BodyWatch* watch = nullptr;
  std::size_t keep = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view piece(data, size * count);
  HttpAnswer& answer = transfer->answer;
  answer.bytes += piece.size();
  answer.lines += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
  // Once `keep` bytes are held, later pieces are only counted, so a huge answer costs no memory
  // here.
  if (answer.body.size() < transfer->keep) {
    answer.body.append(piece.substr(0, transfer->keep - answer.body.size()));
  }
  // The tail keeps the last 64 bytes across pieces: each new piece is appended, then the front is
  // trimmed.
  answer.tail.append(piece.substr(piece.size() - std::min<std::size_t>(piece.size(), 64)));
  if (answer.tail.size() > 64) answer.tail.erase(0, answer.tail.size() - 64);
  // Returning less than the piece size makes curl stop with CURLE_WRITE_ERROR and close the
  // connection; an empty watch is never called.
  if (*transfer->watch && !(*transfer->watch)(piece)) return 0;  // aborts the transfer
  return piece.size();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so they are lowercased before comparison; the status line
    // has no colon and is skipped.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    if (name == "transfer-encoding") answer->transfer_encoding = value;
  }
  return size * count;
}

}  // namespace

std::vector<ListeningSocket> ListeningSockets(pid_t pid) {
  const std::set<std::string> inodes = socketInodes(pid);
  std::vector<ListeningSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Only sockets in the LISTEN state whose inode the process holds are kept.
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
      const std::size_t colon = local.find(':');
      // The local column is "ADDRESS:PORT" with the port in hex.
      sockets.push_back({addressText(local.substr(0, colon)),
                         static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16))});
    }
  }
  return sockets;
}

ListeningSocket WaitUntilListening(ServiceProcess& service) {
  if (!service.WaitForLine("Visit App at")) {
    throw std::runtime_error("the service announced no address:\n" + service.Output() +
                             service.Errors());
  }
  // The address is logged once the listener is open; its socket is then in the process's table.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !processEnded(service.Pid())) {
    std::vector<ListeningSocket> sockets = ListeningSockets(service.Pid());
    // The tcp table is read before tcp6, so an IPv4 listener comes first.
    if (!sockets.empty()) return sockets.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the service does not listen:\n" + service.Output());
}

HttpAnswer Send(const std::string& method, const std::string& url, const std::string& body,
                const BodyWatch& watch, std::size_t keep,
                const std::vector<std::string>& extra_headers) {
  Transfer transfer{.watch = &watch, .keep = keep};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_slist* headers = nullptr;
  // A POST always gets a body, even an empty one, sent with a JSON content type.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  for (const std::string& header : extra_headers)
    headers = curl_slist_append(headers, header.c_str());
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer.answer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Every request opens its own connection, so no two requests share one.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  transfer.answer.code = curl_easy_perform(curl);
  // The status is read even when the transfer failed: a 200 together with a failure code means the
  // answer was cut off after its headers.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    transfer.answer.content_type = content_type;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return transfer.answer;
}

std::string QueryBody(const std::string& format, const std::string& sql) {
  return nlohmann::json{{"format", format}, {"sql", sql}}.dump();
}

}  // namespace qv::e2e
