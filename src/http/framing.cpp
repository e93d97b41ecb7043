#include "http/framing.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "http/date.hpp"
#include "http/status.hpp"

namespace stile::http {

Fate decideFate(const FateInput& in) {
  const HeadInfo& h = in.head;
  if (in.request.major > 1 || in.request.minor >= 1) {
    if (h.close || h.preface || (h.expectContinue && in.bodyLeft)) return Fate::close;
    // A length beside chunked coding may have framed the body differently
    // for a front end: the connection cannot be trusted after it.
    if (h.lengthAndChunked) return Fate::close;
  } else {
    if (!(h.keepAlive && in.answerHasLength)) return Fate::close;
    // The disregarded Transfer-Encoding may have framed a body for a front
    // end; what follows is in doubt.
    if (h.ignoredEncoding) return Fate::close;
  }
  if (in.bodyFailed) return Fate::close;
  if (!in.bodyLeft) return Fate::stay;
  if (!h.chunked && in.declaredRest >= in.closeAt) return Fate::close;
  return Fate::dropFirst;
}

void writeAnswerHead(std::string& out, const AnswerHead& a) {
  out.assign(a.http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char code[16];
  int n = std::snprintf(code, sizeof code, "%03d ", a.status);
  out.append(code, static_cast<std::size_t>(n)).append(reasonPhrase(a.status)).append("\r\n");

  // The handler's fields in ascending byte order of their names, with a
  // guessed Content-Type among them when a body has none.
  const auto& fields = a.fields->fields();
  const std::pair<std::string, std::string>* order[64];
  std::vector<const std::pair<std::string, std::string>*> many;
  const std::pair<std::string, std::string>** sorted = order;
  if (fields.size() > 64) {
    many.resize(fields.size());
    sorted = many.data();
  }
  for (std::size_t i = 0; i < fields.size(); ++i) sorted[i] = &fields[i];
  std::sort(sorted, sorted + fields.size(), [](auto* x, auto* y) { return x->first < y->first; });
  auto appendField = [&](std::string_view name, std::string_view value) {
    out.append(name).append(": ");
    // A line end inside a value would start a field of its own.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  };
  bool sniffedDone = a.sniffed.empty();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!sniffedDone && sorted[i]->first > std::string_view("Content-Type")) {
      appendField("Content-Type", a.sniffed);
      sniffedDone = true;
    }
    appendField(sorted[i]->first, sorted[i]->second);
  }
  if (!sniffedDone) appendField("Content-Type", a.sniffed);

  if (!a.fields->has("Date")) out.append("Date: ").append(currentDate()).append("\r\n");
  if (a.lengthField) out.append("Content-Length: ").append(std::to_string(a.length)).append("\r\n");
  if (a.http10) {
    // An HTTP/1.0 connection ends after its answer unless the client asked to
    // keep it and the answer has a length; only then is the field written.
    if (a.keepAliveAsked && a.withLength) out.append(a.close ? "Connection: close\r\n" : "Connection: keep-alive\r\n");
  } else if (a.close) {
    out.append("Connection: close\r\n");
  }
  if (a.chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
}

}  // namespace stile::http
