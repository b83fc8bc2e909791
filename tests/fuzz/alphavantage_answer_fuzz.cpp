// Sorting an Alpha Vantage HTTP 200 body (data, or a JSON notice: throttled, daily limit, refused)
// over any body: the request layer and the CSV processors agree on what is a JSON object; only a
// JSON object is a notice, and a notice always says something; a limit kind is told by what the
// notice's text names; the same body sorts the same way again.
#include <algorithm>
#include <cctype>

#include "fetchers/engine/alphavantage_answer.h"
#include "fetchers/kinds/alphavantage_common.h"
#include "fuzz/fuzz_target.h"

namespace qv::fuzz::alphavantage_answer_checks {

bool MentionsNoCase(std::string_view text, std::string_view phrase) {
  return std::search(text.begin(), text.end(), phrase.begin(), phrase.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace qv::fuzz::alphavantage_answer_checks

QV_FUZZ_TARGET(alphavantage_answer) {
  using namespace qv::fuzz::alphavantage_answer_checks;
  using qv::fetchers::AlphaVantageAnswerKind;
  const std::string_view body = qv::fuzz::AsText(input);
  const qv::fetchers::AlphaVantageAnswer answer = qv::fetchers::ClassifyAlphaVantageAnswer(body);
  const bool json = qv::fetchers::LooksLikeJsonObject(body);

  QV_FUZZ_CHECK(qv::fetchers::RefuseJsonPage(body).has_value() == json);
  if (!json) {
    QV_FUZZ_CHECK(answer.Kind == AlphaVantageAnswerKind::kData && answer.Message.empty());
  } else {
    QV_FUZZ_CHECK(answer.Kind != AlphaVantageAnswerKind::kData && !answer.Message.empty());
  }
  // The message holds every member's text, so it names the window that decided the kind.
  if (answer.Kind == AlphaVantageAnswerKind::kThrottled) {
    QV_FUZZ_CHECK(MentionsNoCase(answer.Message, "per second") ||
                  MentionsNoCase(answer.Message, "per minute"));
  }
  if (answer.Kind == AlphaVantageAnswerKind::kDailyLimit) {
    QV_FUZZ_CHECK(MentionsNoCase(answer.Message, "per day"));
  }

  const qv::fetchers::AlphaVantageAnswer again = qv::fetchers::ClassifyAlphaVantageAnswer(body);
  QV_FUZZ_CHECK(again.Kind == answer.Kind && again.Message == answer.Message);
}
