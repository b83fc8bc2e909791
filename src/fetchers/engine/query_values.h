#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv::fetchers {

// Query parameters: each name with its values in order. std::map keeps the names in ascending
// byte order, which is the order of the encoded query.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// "a=1&b=x+y": names in ascending byte order, one pair per value in list order, names and values
// percent-encoded with "+" for a blank; letters, digits and "-", "_", ".", "~" stay as they are.
std::string EncodeForm(const QueryValues& values);

}  // namespace qv::fetchers
