#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace qv::http {

struct TakenConnection;  // server/http/taken_connection.h

// The answer to one request, written by its handler on the handler's thread.
//
// Status and headers go out with the first body bytes that leave the process ("committed"); until
// then they may change freely. Body bytes are held in a buffer of kResponseBufferBytes: a response
// whose body fits is sent whole when the handler returns, with a Content-Length; a larger one
// commits as soon as the buffer fills and goes out with "Transfer-Encoding: chunked", one chunk
// per buffer, so memory does not grow with the response. A handler that returns normally ends the
// response (the final chunk); a handler that calls Abort() after committing cuts it off: the
// connection closes without the final chunk, so the client sees an incomplete response.
//
// Thread safety: one handler thread at a time.
class ResponseWriter {
 public:
  static constexpr size_t kResponseBufferBytes = size_t{256} << 10;

  virtual ~ResponseWriter() = default;

  // Status code, 200 unless set. Ignored after Committed().
  virtual void SetStatus(int status) = 0;
  // Sets a header, replacing every header of that name (compared without regard to case).
  // Ignored after Committed().
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void RemoveHeader(std::string_view name) = 0;

  // Appends body bytes. When the buffer fills, the call commits the response (once) and waits
  // until the buffer's bytes are written to the socket, each write bounded by the server's write
  // deadline, so a slow client slows the writer down instead of growing memory. Fails once the
  // client is gone or a write missed its deadline; from then on every call fails at once.
  virtual base::Result<void> Write(std::string_view bytes) = 0;
  // After Committed(): sends the held bytes as a chunk now. Before: does nothing (the response
  // is sent whole when the handler returns).
  virtual base::Result<void> Flush() = 0;

  // Whether the status and headers have been sent.
  virtual bool Committed() const = 0;
  // Before Committed(): drops the body bytes held so far, so the handler can answer something
  // else (an error). Headers stay as set. After Committed(): does nothing.
  virtual void DiscardBody() = 0;
  // Ends the response as failed: after Committed(), the connection closes without the final
  // chunk; before, the connection closes without any answer. Later writes fail.
  virtual void Abort() = 0;

  // Takes the connection away from the server, before anything was committed: the server stops
  // watching it, sends no response and, once the handler returns, forgets it. The handler then
  // owns the socket and must close it by the time it returns; the handler's context still ends
  // when the server shuts down, which is the handler's cue to close. Fails once something was
  // committed or the connection is already gone. Every later ResponseWriter call is ignored
  // (writes fail).
  virtual base::Result<TakenConnection> TakeConnection() = 0;
};

}  // namespace qv::http
