#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "server/http/response_writer.h"

namespace qv::http::detail {

class Session;

// The ResponseWriter of one request: holds status and headers until commit, then hands the
// response to the session in buffers of kResponseBufferBytes (chunked for HTTP/1.1, raw and
// ended by closing the connection for HTTP/1.0).
//
// Two buffers: one is being written to the socket while the handler fills the other, so rendering
// and sending overlap; a handler that fills its buffer before the previous one is out waits for
// it, which bounds memory at two buffers whatever the response's size.
//
// Thread safety: the ResponseWriter calls and Finish come from the handler's thread; the write
// completions arrive on the session's strand and meet the handler thread under mu_.
class ResponseStream final : public ResponseWriter {
 public:
  struct RequestTraits {
    bool head = false;       // HEAD: headers as for GET, no body
    bool http11 = true;      // else HTTP/1.0: no chunked encoding
    bool keep_alive = true;  // what the request asked for and the server allows
  };

  ResponseStream(std::shared_ptr<Session> session, RequestTraits traits);
  ~ResponseStream() override;

  void SetStatus(int status) override;
  void SetHeader(std::string_view name, std::string_view value) override;
  void RemoveHeader(std::string_view name) override;
  base::Result<void> Write(std::string_view bytes) override;
  base::Result<void> Flush() override;
  bool Committed() const override { return committed_; }
  void DiscardBody() override;
  void Abort() override;
  base::Result<TakenConnection> TakeConnection() override;

  // Ends the response after the handler returned: sends what is held (or the final chunk) and
  // waits until it is written. Returns whether the connection may carry another request.
  bool Finish();

 private:
  std::string head(std::optional<size_t> content_length) const;
  // 1xx, 204 and 304 answers never have a body; a HEAD answer has none sent.
  bool statusWithoutBody() const;
  bool bodyless() const;
  base::Result<void> sendHeld();
  void startSend(std::vector<std::pair<const char*, size_t>> pieces) EXCLUDES(mu_);
  base::Result<void> waitSent() EXCLUDES(mu_);

  // Constant after construction.
  const std::shared_ptr<Session> session_;
  const RequestTraits traits_;

  // Handler thread only.
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool keep_alive_;
  bool committed_ = false;
  bool aborted_ = false;
  bool taken_ = false;
  std::optional<base::Error> failed_;
  std::string filling_;
  // Read by the strand while a write is in flight; the handler thread touches them only after
  // waitSent.
  std::string sending_;
  std::string prefix_;

  base::Mutex mu_;
  base::CondVar cv_;
  bool in_flight_ GUARDED_BY(mu_) = false;
  std::optional<base::Error> write_error_ GUARDED_BY(mu_);
};

}  // namespace qv::http::detail
