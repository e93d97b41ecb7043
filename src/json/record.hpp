#pragma once

#include <string>
#include <string_view>

namespace stile::json {

// One string field of a record under its JSON key. A record is described by a
// span of these, in the record's field order.
struct Field {
  std::string_view key;
  std::string* value;
};

}  // namespace stile::json
