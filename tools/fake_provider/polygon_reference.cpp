/*
 * Serves the Polygon reference endpoints for tickers, option contracts and futures contracts from
 * the rows held in context.universe. Each list handler reads paging and filters through
 * ReadListQuery and answers 400 on a bad parameter. It then collects pointers to matching rows,
 * orders them with sortRows, and hands them to listPage, which slices one page and adds next_url.
 * The detail handlers return one row under "results", or a 404 body. The JSON builders fix the key
 * order, since ordered_json keeps insertion order.
 */
#include "fake_provider/polygon_reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "fake_provider/list_query.h"
#include "fake_provider/provider_bodies.h"

namespace qv::fake {
namespace {

using Json = nlohmann::ordered_json;

// An empty string means the field is absent, so the key is left out rather than written as "".
void putIfSet(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

Json tickerJson(const TickerRow& row) {
  Json out;
  out["ticker"] = row.ticker;
  out["name"] = row.name;
  out["market"] = row.market;
  out["locale"] = row.locale;
  putIfSet(out, "primary_exchange", row.primary_exchange);
  putIfSet(out, "type", row.type);
  // ticker, name, market, locale and active are always written; every other key depends on
  // putIfSet.
  out["active"] = row.active;
  putIfSet(out, "currency_name", row.currency_name);
  putIfSet(out, "currency_symbol", row.currency_symbol);
  putIfSet(out, "base_currency_name", row.base_currency_name);
  putIfSet(out, "base_currency_symbol", row.base_currency_symbol);
  putIfSet(out, "cik", row.cik);
  putIfSet(out, "composite_figi", row.composite_figi);
  putIfSet(out, "share_class_figi", row.share_class_figi);
  putIfSet(out, "source_feed", row.source_feed);
  putIfSet(out, "last_updated_utc", row.last_updated_utc);
  putIfSet(out, "delisted_utc", row.delisted_utc);
  return out;
}

Json optionJson(const OptionContract& c) {
  Json out;
  // Adjusted contracts carry a fixed additional_underlyings list and a correction of 1; unadjusted
  // ones have neither key.
  if (c.adjusted) {
    out["additional_underlyings"] =
        Json::array({Json{{"amount", 44}, {"type", "equity"}, {"underlying", "VMW"}},
                     Json{{"amount", 6.53}, {"type", "currency"}, {"underlying", "USD"}}});
  }
  out["cfi"] = c.cfi;
  out["contract_type"] = c.contract_type;
  if (c.adjusted) out["correction"] = 1;
  out["exercise_style"] = c.exercise_style;
  out["expiration_date"] = c.expiration_date;
  out["primary_exchange"] = c.primary_exchange;
  out["shares_per_contract"] = c.shares_per_contract;
  // A whole strike is written as a JSON integer, so 65.0 goes out as 65 while 65.5 stays 65.5.
  if (c.strike_price == static_cast<double>(static_cast<std::int64_t>(c.strike_price))) {
    out["strike_price"] =
        static_cast<std::int64_t>(c.strike_price);  // 65, as the provider writes it
  } else {
    out["strike_price"] = c.strike_price;
  }
  out["ticker"] = c.ticker;
  out["underlying_ticker"] = c.underlying_ticker;
  return out;
}

Json futuresJson(const FuturesContract& c, std::int64_t as_of, bool v1_shape) {
  Json out;
  // A contract still counts as active on its last trade day itself.
  out["active"] = c.last_trade_day >= as_of;
  // The v1 shape names the date key "date" and has no maturity key; the other shape uses "as_of".
  if (v1_shape) {
    out["date"] = FormatDate(as_of);
  } else {
    out["as_of"] = FormatDate(as_of);
  }
  // Clamped so that contracts past their last trade day report 0 rather than a negative count.
  out["days_to_maturity"] = std::max<std::int64_t>(0, c.last_trade_day - as_of);
  out["first_trade_date"] = FormatDate(c.first_trade_day);
  out["group_code"] = c.group_code;
  out["last_trade_date"] = FormatDate(c.last_trade_day);
  if (!v1_shape) out["maturity"] = c.maturity;
  out["max_order_quantity"] = c.max_order_quantity;
  out["min_order_quantity"] = 1;
  out["name"] = c.name;
  out["product_code"] = c.product_code;
  out["settlement_date"] = FormatDate(c.settlement_day);
  out["settlement_tick_size"] = c.tick_size;
  out["spread_tick_size"] = c.tick_size;
  out["ticker"] = c.ticker;
  out["trade_tick_size"] = c.tick_size;
  out["trading_venue"] = c.trading_venue;
  out["type"] = c.type;
  return out;
}

// Used for the case-insensitive search: the search text and each ticker and name are lowered the
// same way before comparing.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Serves one page of `rows` (already filtered and sorted) in the list envelope.
template <class Row, class ToJson>
HttpResponse listPage(const ServiceContext& context, std::string_view path, const ListQuery& query,
                      const std::vector<const Row*>& rows, bool with_count, ToJson to_json) {
  Json results = Json::array();
  std::int64_t total = static_cast<std::int64_t>(rows.size());
  // The page is rows[offset, offset + limit), cut at the total; an offset past the end gives an
  // empty results array.
  std::int64_t end = std::min<std::int64_t>(total, query.offset + query.limit);
  for (std::int64_t i = query.offset; i < end; ++i) {
    results.push_back(to_json(*rows[static_cast<std::size_t>(i)]));
  }
  Json body;
  std::size_t count = results.size();
  body["results"] = std::move(results);
  body["status"] = "OK";
  body["request_id"] = NextRequestId();
  // Only callers passing with_count, which here is the tickers list, get a count key.
  if (with_count) body["count"] = count;
  std::string next =
      NextPageUrl(context.next_url_base, path, query, std::max(end, query.offset), total);
  if (!next.empty()) body["next_url"] = next;
  return {200, "application/json", body.dump()};
}

// Sorts by one field, then by ticker so pages never overlap.
template <class Row>
void sortRows(std::vector<const Row*>& rows, std::function<std::string(const Row&)> field,
              bool descending) {
  // Breaking ties by ticker gives one fixed order even when field values are equal, so
  // offset-based pages neither repeat nor skip rows between requests. Both field strings are
  // rebuilt on every comparison.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row* a, const Row* b) {
    std::string fa = field(*a), fb = field(*b);
    if (fa != fb) return descending ? fa > fb : fa < fb;
    return descending ? a->ticker > b->ticker : a->ticker < b->ticker;
  });
}

// Only the exact words true and false parse. A bad value gives nullopt just as an absent one does,
// so callers check Has() to tell them apart.
std::optional<bool> parseBool(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "true") return true;
  if (*text == "false") return false;
  return std::nullopt;
}

std::function<std::string(const TickerRow&)> tickerField(const std::string& name) {
  // Maps each sortable column name to its string member. An unlisted name returns an empty
  // std::function, which the caller reports as an unknown field.
  static const std::vector<std::pair<std::string, std::string TickerRow::*>> kFields = {
      {"ticker", &TickerRow::ticker},
      {"name", &TickerRow::name},
      {"market", &TickerRow::market},
      {"locale", &TickerRow::locale},
      {"primary_exchange", &TickerRow::primary_exchange},
      {"type", &TickerRow::type},
      {"currency_symbol", &TickerRow::currency_symbol},
      {"currency_name", &TickerRow::currency_name},
      {"base_currency_symbol", &TickerRow::base_currency_symbol},
      {"base_currency_name", &TickerRow::base_currency_name},
      {"cik", &TickerRow::cik},
      {"composite_figi", &TickerRow::composite_figi},
      {"share_class_figi", &TickerRow::share_class_figi},
      {"last_updated_utc", &TickerRow::last_updated_utc},
      {"delisted_utc", &TickerRow::delisted_utc},
  };
  for (const auto& field : kFields) {
    std::string TickerRow::*member = field.second;
    if (field.first == name) return [member](const TickerRow& row) { return row.*member; };
  }
  return nullptr;
}

// Returns whether the order is descending, or nullopt for anything other than asc or desc; a
// missing order counts as asc.
std::optional<bool> readOrder(const QueryParams& filters) {
  std::string order = filters.GetOr("order", "asc");
  if (order == "asc") return false;
  if (order == "desc") return true;
  return std::nullopt;
}

}  // namespace

HttpResponse ListTickers(const ServiceContext& context, const HttpRequest& request) {
  // The page size defaults to 100 and is capped at context.page_limit_max; when a cursor is
  // present, every filter below comes from it.
  auto query = ReadListQuery(request.query, 100, context.page_limit_max,
                             FormatDate(context.universe.Today()));
  if (!query.ok()) return PolygonError(400, query.error().Message());
  const QueryParams& f = query->filters;

  auto active = parseBool(f.Get("active"));
  if (f.Has("active") && !active) return PolygonError(400, "active: must be true or false");
  auto descending = readOrder(f);
  if (!descending) return PolygonError(400, "order: must be asc or desc");
  auto sort_field = tickerField(f.GetOr("sort", "ticker"));
  if (!sort_field) return PolygonError(400, "sort: unknown field " + f.GetOr("sort", ""));

  std::string search = lower(f.GetOr("search", ""));
  std::vector<const TickerRow*> rows;
  for (const TickerRow& row : context.universe.Tickers()) {
    // A missing active filter means active=true, so inactive tickers are listed only when asked
    // for.
    if (row.active != active.value_or(true)) continue;
    if (!MatchesTextFilters(f, "ticker", row.ticker)) continue;
    // market, type, exchange and cik must match exactly; exchange is compared with
    // primary_exchange.
    if (auto v = f.Get("market"); v && *v != row.market) continue;
    if (auto v = f.Get("type"); v && *v != row.type) continue;
    if (auto v = f.Get("exchange"); v && *v != row.primary_exchange) continue;
    if (auto v = f.Get("cik"); v && *v != row.cik) continue;
    // search matches a case-insensitive substring of either the ticker or the name; an empty
    // search matches every row.
    if (!search.empty() && lower(row.ticker).find(search) == std::string::npos &&
        lower(row.name).find(search) == std::string::npos) {
      continue;
    }
    rows.push_back(&row);
  }
  sortRows<TickerRow>(rows, sort_field, *descending);
  return listPage(context, "/v3/reference/tickers", *query, rows, true, tickerJson);
}

// Scans all tickers for an exact match, active or not.
HttpResponse TickerDetails(const ServiceContext& context, std::string_view ticker) {
  for (const TickerRow& row : context.universe.Tickers()) {
    if (row.ticker != ticker) continue;
    Json body;
    body["results"] = tickerJson(row);
    body["status"] = "OK";
    body["request_id"] = NextRequestId();
    return {200, "application/json", body.dump()};
  }
  return PolygonNotFound("Ticker not found.");
}

HttpResponse ListOptionContracts(const ServiceContext& context, const HttpRequest& request) {
  auto query = ReadListQuery(request.query, 10, context.page_limit_max,
                             FormatDate(context.universe.Today()));
  if (!query.ok()) return PolygonError(400, query.error().Message());
  const QueryParams& f = query->filters;

  // Expiry is judged against as_of, which is today unless an as_of filter gives a YYYY-MM-DD date.
  std::int64_t as_of = context.universe.Today();
  if (auto text = f.Get("as_of")) {
    auto day = ParseDate(*text);
    if (!day) return PolygonError(400, "as_of: must be a date in the form YYYY-MM-DD");
    as_of = *day;
  }
  auto expired = parseBool(f.Get("expired"));
  if (f.Has("expired") && !expired) return PolygonError(400, "expired: must be true or false");
  auto descending = readOrder(f);
  if (!descending) return PolygonError(400, "order: must be asc or desc");
  std::string sort = f.GetOr("sort", "ticker");
  std::function<std::string(const OptionContract&)> field;
  if (sort == "ticker") {
    field = [](const OptionContract& c) { return c.ticker; };
  } else if (sort == "underlying_ticker") {
    field = [](const OptionContract& c) { return c.underlying_ticker; };
  } else if (sort == "expiration_date") {
    field = [](const OptionContract& c) { return c.expiration_date; };
  } else if (sort == "strike_price") {
    // Zero-padded to a fixed width of 20 so that text order follows numeric order. 9.5 and 65
    // become strings ending in 9.5000 and 65.0000 with leading zeros, so 9.5 sorts first, while as
    // plain text "9.5" would sort after "65".
    field = [](const OptionContract& c) { return fmt::format("{:020.4f}", c.strike_price); };
  } else {
    return PolygonError(400, "sort: unknown field " + sort);
  }

  std::vector<const OptionContract*> rows;
  for (const OptionContract& c : context.universe.Options()) {
    bool is_expired = c.expiration_day < as_of;
    // Without an expired filter, only contracts expiring on or after as_of are listed.
    if (is_expired != expired.value_or(false)) continue;
    if (auto v = f.Get("ticker"); v && *v != c.ticker) continue;
    if (auto v = f.Get("contract_type"); v && *v != c.contract_type) continue;
    if (!MatchesTextFilters(f, "underlying_ticker", c.underlying_ticker)) continue;
    if (!MatchesTextFilters(f, "expiration_date", c.expiration_date)) continue;
    if (!MatchesNumberFilters(f, "strike_price", c.strike_price)) continue;
    rows.push_back(&c);
  }
  sortRows<OptionContract>(rows, field, *descending);
  // Option lists carry no count key.
  return listPage(context, "/v3/reference/options/contracts", *query, rows, false, optionJson);
}

HttpResponse OptionContractDetails(const ServiceContext& context, std::string_view ticker) {
  const OptionContract* contract = context.universe.FindOption(std::string(ticker));
  if (contract == nullptr) return PolygonNotFound("Contract not found.");
  Json body;
  body["results"] = optionJson(*contract);
  body["status"] = "OK";
  body["request_id"] = NextRequestId();
  return {200, "application/json", body.dump()};
}

HttpResponse ListFuturesContracts(const ServiceContext& context, const HttpRequest& request,
                                  bool v1_shape) {
  // The path the request came in on is reused for next_url, so later pages point back to the same
  // route.
  std::string path(request.path);
  auto query = ReadListQuery(request.query, 100, context.page_limit_max,
                             FormatDate(context.universe.Today()));
  if (!query.ok()) return PolygonError(400, query.error().Message());
  const QueryParams& f = query->filters;

  std::int64_t as_of = context.universe.Today();
  // The v1 route reads its date from "date". The other route reads "as_of" and falls back to
  // "date", where an unparsable value is ignored rather than refused.
  if (auto text = f.Get(v1_shape ? "date" : "as_of")) {
    auto day = ParseDate(*text);
    if (!day) return PolygonError(400, "date: must be a date in the form YYYY-MM-DD");
    as_of = *day;
  } else if (auto pinned = f.Get("date"); pinned && !v1_shape) {
    as_of = ParseDate(*pinned).value_or(as_of);
  }
  auto active = parseBool(f.Get("active"));
  if (f.Has("active") && !active) return PolygonError(400, "active: must be true or false");

  // "sort" is a comma list of column.asc|desc; product_code.asc by default.
  std::string sort = f.GetOr("sort", "product_code.asc");
  // Only the first comma item is used. For "last_trade_date.desc,ticker.asc" the column starts as
  // last_trade_date.desc, descending is set, and the text after the last dot is stripped to leave
  // last_trade_date. A bare "ticker" sorts ascending.
  std::string column = sort.substr(0, sort.find(','));
  bool descending = column.ends_with(".desc");
  column =
      column.substr(0, column.rfind('.') == std::string::npos ? column.size() : column.rfind('.'));
  std::function<std::string(const FuturesContract&)> field;
  if (column == "product_code") {
    field = [](const FuturesContract& c) { return c.product_code; };
  } else if (column == "ticker") {
    field = [](const FuturesContract& c) { return c.ticker; };
  } else if (column == "last_trade_date") {
    field = [](const FuturesContract& c) { return FormatDate(c.last_trade_day); };
  } else if (column == "first_trade_date") {
    field = [](const FuturesContract& c) { return FormatDate(c.first_trade_day); };
  } else {
    return PolygonError(400, "sort: unknown column " + column);
  }

  std::vector<const FuturesContract*> rows;
  for (const FuturesContract& c : context.universe.Futures()) {
    if (c.first_trade_day > as_of) continue;  // not listed yet on that date
    // The active filter applies only when given: true keeps contracts whose last trade day is on
    // or after as_of, false keeps the rest.
    if (active && (c.last_trade_day >= as_of) != *active) continue;
    if (!MatchesTextFilters(f, "ticker", c.ticker)) continue;
    if (!MatchesTextFilters(f, "product_code", c.product_code)) continue;
    if (!MatchesTextFilters(f, "type", c.type)) continue;
    if (!MatchesTextFilters(f, "first_trade_date", FormatDate(c.first_trade_day))) continue;
    if (!MatchesTextFilters(f, "last_trade_date", FormatDate(c.last_trade_day))) continue;
    rows.push_back(&c);
  }
  sortRows<FuturesContract>(rows, field, descending);
  return listPage(context, path, *query, rows, false,
                  [&](const FuturesContract& c) { return futuresJson(c, as_of, v1_shape); });
}

}  // namespace qv::fake
