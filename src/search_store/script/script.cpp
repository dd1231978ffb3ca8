/*
 * Writes a script as one JSON object, starting with its language, whose failure skips the other
 * members. Errors are gathered in one variable and handled at a single exit that restores the
 * output.
 */
#include "search_store/script/script.h"

#include <memory>

#include "search_store/jsontext.h"

namespace search_store::script {

// The error keeps only a view, so its text must outlive it, as a literal does.
const errors::Err ErrUnknownLanguage =
    std::make_shared<const constError>("Unknown Language Used in ES Script");

errors::Err AppendJSON(std::string& out, Language lang) {
  switch (lang.value) {
    case 1: out += "\"painless\""; return nullptr;
    case 2: out += "\"expression\""; return nullptr;
    default: return ErrUnknownLanguage;
  }
}

errors::Err AppendJSON(std::string& out, const Script& s) {
  const std::size_t mark = out.size();
  out += "{\"lang\":";
  errors::Err err = AppendJSON(out, s.Lang);
  if (!err && !s.Src.empty()) {
    out += ",\"source\":";
    json::AppendString(out, s.Src);
  }
  if (!err && !s.ID.empty()) {
    out += ",\"id\":";
    json::AppendString(out, s.ID);
  }
  if (!err && !s.Params.empty()) {
    out += ",\"params\":";
    err = json::AppendCompact(out, s.Params);
  }
  // By now the opening brace, and perhaps the "params" key, is already in out.
  if (err) {
    out.resize(mark);
    return err;
  }
  out.push_back('}');
  return nullptr;
}

}  // namespace search_store::script
