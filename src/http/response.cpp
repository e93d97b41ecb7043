/*
 * Keeps the answer's header fields as owned strings in a flat list, searched in order without
 * regard to case. set() leaves one field of a name, and a new name is stored in canonical form.
 */
#include "http/response.hpp"

#include <algorithm>

#include "http/ascii.hpp"

namespace stile::http {

void ResponseHeaders::set(std::string_view name, std::string_view value) {
  auto same = [&](const std::pair<std::string, std::string>& f) { return ascii::equalFold(f.first, name); };
  auto it = std::find_if(fields_.begin(), fields_.end(), same);
  if (it == fields_.end()) {
    std::string canonical(name);
    ascii::canonicalise(canonical.data(), canonical.size());
    fields_.emplace_back(std::move(canonical), std::string(value));
    return;
  }
  // The first match keeps its place and takes the new value; later ones are erased.
  it->second.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), same), fields_.end());
}

// The view points into the stored string, so a later set() or clear() can invalidate it.
std::string_view ResponseHeaders::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (ascii::equalFold(f.first, name)) return f.second;
  return {};
}

bool ResponseHeaders::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (ascii::equalFold(f.first, name)) return true;
  return false;
}

}  // namespace stile::http
