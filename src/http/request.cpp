/*
 * Looks header fields up by a linear scan that ignores case, so the first of several fields with
 * one name wins.
 */
#include "http/request.hpp"

#include "http/ascii.hpp"

namespace stile::http {

std::string_view RequestHeaders::get(std::string_view name) const {
  for (const HeaderField& f : fields_)
    if (ascii::equalFold(f.name, name)) return f.value;
  return {};
}

void RequestHeaders::release() {
  constexpr std::size_t keptFields = 64;
  // The swap frees the memory, which clear() would keep.
  if (fields_.capacity() > keptFields) std::vector<HeaderField>().swap(fields_);
}

bool RequestHeaders::has(std::string_view name) const {
  for (const HeaderField& f : fields_)
    if (ascii::equalFold(f.name, name)) return true;
  return false;
}

}  // namespace stile::http
