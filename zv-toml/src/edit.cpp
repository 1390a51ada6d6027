// In-place edits of a document's text: only the bytes of the changed key or value move,
// everything else (comments, blank lines, spelling, order) stays as written.

#include <algorithm>
#include <cstdint>

#include "zv/toml/toml.hpp"

namespace zv::toml {
namespace {

struct Edit {
  Span span;  // replaced; an empty span inserts
  std::string text;
};

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A value written through headers or dotted keys rather than as one literal after `key =`.
bool is_section_like(const Value& v) {
  if (v.is_table()) return v.as_table().origin() != TableOrigin::Inline;
  return v.is_array() && v.as_array().of_tables;
}

bool is_header(const Statement& st) {
  return st.kind == Statement::Kind::Table || st.kind == Statement::Kind::ArrayTable;
}

// Index of the first token that begins at or after `pos`.
std::size_t token_at(const Document& doc, std::size_t pos) {
  auto it = std::lower_bound(doc.tokens.begin(), doc.tokens.end(), pos,
                             [](const Token& t, std::size_t p) { return t.span.begin < p; });
  return static_cast<std::size_t>(it - doc.tokens.begin());
}

// Where the line of the statement beginning at `pos` starts: before its indentation.
std::size_t line_start(const Document& doc, std::size_t pos) {
  std::size_t i = token_at(doc, pos);
  while (i > 0 && doc.tokens[i - 1].kind == TokenKind::Whitespace) {
    --i;
    pos = doc.tokens[i].span.begin;
  }
  return pos;
}

// The end of the line on which a statement ends at `pos`: past its blanks, its comment
// and its line break (if it has one).
std::size_t line_end(const Document& doc, std::size_t pos, bool* had_newline = nullptr) {
  std::size_t i = token_at(doc, pos);
  while (i < doc.tokens.size() && (doc.tokens[i].kind == TokenKind::Whitespace ||
                                   doc.tokens[i].kind == TokenKind::Comment)) {
    ++i;
  }
  const bool newline = i < doc.tokens.size() && doc.tokens[i].kind == TokenKind::Newline;
  if (had_newline) *had_newline = newline;
  if (newline) return doc.tokens[i].span.end;
  return i < doc.tokens.size() ? doc.tokens[i].span.begin : doc.text.size();
}

// The document's own line break: that of its first line, else "\n".
std::string_view newline_of(const Document& doc) {
  for (const Token& t : doc.tokens) {
    if (t.kind == TokenKind::Newline)
      return std::string_view(doc.text).substr(t.span.begin, t.span.end - t.span.begin);
  }
  return "\n";
}

std::string indentation(const Document& doc, std::size_t statement_begin) {
  const std::size_t start = line_start(doc, statement_begin);
  return doc.text.substr(start, statement_begin - start);
}

std::expected<void, EditError> apply(Document& doc, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.span.begin > b.span.begin; });
  std::string text = doc.text;
  for (const Edit& e : edits) text.replace(e.span.begin, e.span.end - e.span.begin, e.text);
  auto reread = parse(text);
  if (!reread) return std::unexpected(EditError::Unsupported);
  doc = std::move(*reread);
  return {};
}

// The statements of a [header] section: from the header up to the next header.
std::size_t section_end(const Document& doc, std::size_t header) {
  std::size_t i = header + 1;
  while (i < doc.statements.size() && !is_header(doc.statements[i])) ++i;
  return i;
}

// The end of the last line of a section (the header's own line when it has no pairs).
std::size_t section_text_end(const Document& doc, std::size_t header, bool* had_newline = nullptr) {
  std::size_t end = doc.statements[header].span.end;
  for (std::size_t i = header + 1; i < section_end(doc, header); ++i) {
    if (doc.statements[i].kind == Statement::Kind::KeyValue)
      end = std::max(end, doc.statements[i].span.end);
  }
  return line_end(doc, end, had_newline);
}

// An item of an inline table with the comma that separates it from its neighbour.
Span inline_item_range(const Document& doc, Span item) {
  std::size_t i = token_at(doc, item.end);
  while (i < doc.tokens.size() && doc.tokens[i].kind == TokenKind::Whitespace) ++i;
  if (i < doc.tokens.size() && doc.tokens[i].kind == TokenKind::Comma) {
    std::size_t end = doc.tokens[i].span.end;
    for (++i; i < doc.tokens.size() && doc.tokens[i].kind == TokenKind::Whitespace; ++i)
      end = doc.tokens[i].span.end;
    return {item.begin, end};
  }
  std::size_t j = token_at(doc, item.begin);
  while (j > 0 && doc.tokens[j - 1].kind == TokenKind::Whitespace) --j;
  if (j > 0 && doc.tokens[j - 1].kind == TokenKind::Comma)
    return {doc.tokens[j - 1].span.begin, item.end};
  return item;
}

bool valid_value_text(std::string_view value_text) {
  const std::string probe = "v = " + std::string(value_text);
  auto doc = parse(probe);
  return doc && doc->root.size() == 1 && !doc->statements.empty() &&
         doc->statements.front().path == std::vector<std::string>{"v"} &&
         doc->statements.front().value == Span{4, probe.size()};
}

std::expected<void, EditError> append_section(Document& doc, std::string_view section,
                                              std::string_view key, std::string_view value_text) {
  const std::string nl(newline_of(doc));
  std::string text;
  if (!doc.text.empty()) {
    if (!doc.text.ends_with('\n')) text += nl;
    if (!(doc.text + text).ends_with(nl + nl)) text += nl;  // a blank line before the new header
  }
  text += "[" + key_literal(section) + "]" + nl + key_literal(key) + " = " +
          std::string(value_text) + nl;
  return apply(doc, {Edit{{doc.text.size(), doc.text.size()}, std::move(text)}});
}

// A new line after the line that ends at `after` (the last line of the table).
std::expected<void, EditError> insert_line(Document& doc, std::size_t after_statement_end,
                                           std::string indent, std::string line) {
  const std::string nl(newline_of(doc));
  bool had_newline = false;
  const std::size_t at = line_end(doc, after_statement_end, &had_newline);
  std::string text = had_newline ? "" : nl;
  text += indent + line + nl;
  return apply(doc, {Edit{{at, at}, std::move(text)}});
}

std::expected<void, EditError> insert_into_inline(Document& doc, Span braces, std::string pair) {
  std::size_t close = token_at(doc, braces.end - 1);
  std::size_t i = close;
  while (i > 0 && (doc.tokens[i - 1].kind == TokenKind::Whitespace ||
                   doc.tokens[i - 1].kind == TokenKind::Newline ||
                   doc.tokens[i - 1].kind == TokenKind::Comment)) {
    --i;
  }
  const Token& before = doc.tokens[i - 1];
  if (before.kind == TokenKind::InlineOpen) {
    return apply(doc, {Edit{{braces.begin + 1, braces.end - 1}, " " + pair + " "}});
  }
  const std::string text = before.kind == TokenKind::Comma ? " " + pair : ", " + pair;
  return apply(doc, {Edit{{before.span.end, before.span.end}, text}});
}

std::expected<void, EditError> insert_key(Document& doc, std::string_view section,
                                          std::string_view key, std::string_view value_text) {
  const Value* sec = doc.root.find(section);
  if (sec && !sec->is_table()) return std::unexpected(EditError::NotTable);
  if (!sec || sec->as_table().origin() == TableOrigin::Implicit)
    return append_section(doc, section, key, value_text);
  const std::string pair = key_literal(key) + " = " + std::string(value_text);
  const std::vector<std::string> own{std::string(section)};
  const auto& sts = doc.statements;
  switch (sec->as_table().origin()) {
    case TableOrigin::Header:
      for (std::size_t h = 0; h < sts.size(); ++h) {
        if (sts[h].kind != Statement::Kind::Table || sts[h].path != own) continue;
        std::size_t last = h;
        for (std::size_t i = h + 1; i < section_end(doc, h); ++i) {
          if (sts[i].kind == Statement::Kind::KeyValue) last = i;
        }
        const std::string indent = last == h ? "" : indentation(doc, sts[last].span.begin);
        return insert_line(doc, last == h ? sts[h].span.end : sts[last].span.end, indent, pair);
      }
      break;
    case TableOrigin::Dotted: {
      // Made by dotted keys at the top of the text, before the first header.
      std::size_t last = SIZE_MAX;
      for (std::size_t i = 0; i < sts.size() && !is_header(sts[i]); ++i) {
        if (sts[i].kind == Statement::Kind::KeyValue && sts[i].path.size() > 1 &&
            sts[i].path[0] == section)
          last = i;
      }
      if (last == SIZE_MAX) break;
      return insert_line(doc, sts[last].span.end, indentation(doc, sts[last].span.begin),
                         key_literal(section) + "." + pair);
    }
    case TableOrigin::Inline:
      for (std::size_t i = 0; i < sts.size() && !is_header(sts[i]); ++i) {
        if (sts[i].kind == Statement::Kind::KeyValue && sts[i].path == own) {
          return insert_into_inline(doc, sts[i].value, pair);
        }
      }
      break;
    default:
      break;
  }
  return std::unexpected(EditError::Unsupported);
}

}  // namespace

std::expected<void, EditError> remove_table_key(Document& doc, std::string_view section,
                                                std::string_view key) {
  const Value* sec = doc.root.find(section);
  if (!sec || !sec->is_table() || !sec->as_table().find(key)) return {};
  const std::vector<std::string> prefix{std::string(section), std::string(key)};
  std::vector<Span> ranges;
  for (std::size_t i = 0; i < doc.statements.size(); ++i) {
    const Statement& st = doc.statements[i];
    if (!starts_with(st.path, prefix)) continue;
    switch (st.kind) {
      case Statement::Kind::KeyValue:
        ranges.push_back({line_start(doc, st.span.begin), line_end(doc, st.span.end)});
        break;
      case Statement::Kind::InlineKeyValue:
        ranges.push_back(inline_item_range(doc, st.span));
        break;
      case Statement::Kind::Table:
      case Statement::Kind::ArrayTable:
        ranges.push_back({line_start(doc, st.span.begin), section_text_end(doc, i)});
        break;
    }
  }
  // Nested and neighbouring ranges (the pairs of a removed section, two items sharing a
  // comma) become one.
  std::sort(ranges.begin(), ranges.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Edit> edits;
  for (const Span& r : ranges) {
    if (!edits.empty() && r.begin <= edits.back().span.end) {
      edits.back().span.end = std::max(edits.back().span.end, r.end);
    } else {
      edits.push_back(Edit{r, ""});
    }
  }
  return apply(doc, std::move(edits));
}

std::expected<void, EditError> set_table_key(Document& doc, std::string_view section,
                                             std::string_view key, std::string_view value_text) {
  if (!valid_value_text(value_text)) return std::unexpected(EditError::InvalidValue);
  const Value* sec = doc.root.find(section);
  if (sec && !sec->is_table()) return std::unexpected(EditError::NotTable);
  if (sec) {
    if (const Value* old = sec->as_table().find(key)) {
      if (!is_section_like(*old)) return apply(doc, {Edit{old->span(), std::string(value_text)}});
      // A table written with headers or dotted keys: take it out, then add the value.
      Document before = doc;
      if (auto r = remove_table_key(doc, section, key); !r) return r;
      if (auto r = insert_key(doc, section, key, value_text); !r) {
        doc = std::move(before);
        return r;
      }
      return {};
    }
  }
  return insert_key(doc, section, key, value_text);
}

}  // namespace zv::toml
