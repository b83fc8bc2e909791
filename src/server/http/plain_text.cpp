#include "server/http/plain_text.h"

#include <string>

namespace qv::http {

void WritePlainTextError(ResponseWriter& w, int status, std::string_view message) {
  if (w.Committed()) {
    w.Abort();
    return;
  }
  w.DiscardBody();
  w.SetStatus(status);
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.RemoveHeader("Content-Length");
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  // A short body stays in the writer's buffer, so this cannot fail before the handler returns.
  (void)w.Write(body);
}

}  // namespace qv::http
