#include "projects/comments.h"

#include <cstdio>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/beneath.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/yaml.h"

namespace nalto {

namespace {

const log::Logger kLog("comments");

constexpr std::string_view kSectionSeparator = "\n\n---\n\n";

// A display date alone (seconds optional), to check that a stored time can
// be shown in a header.
const Regex& display_date_re() {
  static const Regex re("^([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}(?::[0-9]{2})?)$");
  return re;
}

bool is_blank(std::string_view s) { return strip(s).empty(); }

// Lines split at LF, every line kept (also empty ones in the middle).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join_lines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string_view strip_line_breaks(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// `---` followed only by white space: the line that separates sections.
bool is_separator(std::string_view line) { return line.starts_with("---") && is_blank(line.substr(3)); }

// A body line that would read as something else is written with one more
// backslash in front: a separator (`---`) and a line opening a quote block
// (`>`), and, so that the escape can always be undone, such a line that
// already begins with backslashes. Reading removes one backslash from any
// line of that shape, so a hand-typed `\---` also reads as `---`.
bool needs_escape(std::string_view line) {
  size_t k = 0;
  while (k < line.size() && line[k] == '\\') ++k;
  std::string_view rest = line.substr(k);
  return rest.starts_with('>') || is_separator(rest);
}

bool is_escaped(std::string_view line) { return line.starts_with('\\') && needs_escape(line.substr(1)); }

// ---------------------------------------------------------------------------
// Id comments: `<!--`, optional white space, optional `id:` and white space,
// an id `c-...`/`r-...` of non-blank characters (shortest), optional white
// space, `-->`. Scanned by hand rather than with a regular expression: with
// many `<!--` and no `-->` on a long line every attempt would run to the end
// of the line. The positions of the next `-->` and of the end of the current
// non-blank run are cached across attempts, so a line is scanned in linear
// time.

struct IdComment {
  size_t start;
  size_t end;
  std::string_view id;
};

size_t blank_run(std::string_view s, size_t i) { return (s.size() - i) - lstrip(s.substr(i)).size(); }

size_t next_code_point(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::vector<IdComment> find_id_comments(std::string_view line) {
  constexpr size_t npos = std::string_view::npos;
  std::vector<IdComment> out;
  // The non-blank run [run_from, run_end) that the last id started in, and
  // where `-->` stands after the blanks that end it (npos when it does not).
  size_t run_from = npos, run_end = 0, arrow_after_run = npos;
  // The first `-->` at or after arrow_from.
  size_t arrow_from = npos, arrow = npos;
  size_t pos = 0;
  while ((pos = line.find("<!--", pos)) != npos) {
    size_t start = pos;
    size_t j = start + 4;
    j += blank_run(line, j);
    if (line.substr(j).starts_with("id:")) j += 3 + blank_run(line, j + 3);
    // The id: `c-` or `r-` and at least one non-blank character.
    size_t k = j + 2;
    if (!(k < line.size() && (line[j] == 'c' || line[j] == 'r') && line[j + 1] == '-' && blank_run(line, k) == 0)) {
      pos = start + 1;
      continue;
    }
    if (!(run_from != npos && run_from <= k && k < run_end)) {
      run_from = k;
      run_end = k;
      while (run_end < line.size() && blank_run(line, run_end) == 0) run_end = next_code_point(line, run_end);
      size_t f = run_end + blank_run(line, run_end);
      arrow_after_run = line.substr(f).starts_with("-->") ? f : npos;
    }
    if (arrow_from == npos || arrow_from > k + 1 || (arrow != npos && arrow < k + 1)) {
      arrow_from = k + 1;
      arrow = line.find("-->", arrow_from);
    }
    // The shortest id: up to a `-->` inside the run, else the whole run when
    // blanks and `-->` follow it.
    if (arrow != npos && arrow < run_end) {
      out.push_back({start, arrow + 3, line.substr(j, arrow - j)});
      pos = arrow + 3;
    } else if (arrow_after_run != npos) {
      out.push_back({start, arrow_after_run + 3, line.substr(j, run_end - j)});
      pos = arrow_after_run + 3;
    } else {
      pos = start + 1;
    }
  }
  return out;
}

// The line without its id comments, and the first id found.
std::pair<std::string, std::optional<std::string>> take_out_ids(std::string_view line) {
  std::string rest;
  std::optional<std::string> first;
  size_t from = 0;
  for (const IdComment& c : find_id_comments(line)) {
    if (!first) first = std::string(c.id);
    rest.append(line.substr(from, c.start - from));
    from = c.end;
  }
  rest.append(line.substr(from));
  return {std::move(rest), std::move(first)};
}

// ---------------------------------------------------------------------------
// Header lines, read by hand from one trimmed line with its id comments taken
// out. Between parts stand one or more white-space characters (the set
// strip() removes), `·` marks a part, and trailing white space is allowed:
//
//   task:    - [m] **author** · date[ · stage: `s`][ · file: `f`][ · resolved by who, date]
//   plain:   **author** · date[ · stage: `s`][ · file: `f`]
//   status:  - [m] resolved[ (by who, date)]
//   reply:   **author** · date
//
// A mark is ` `, `x` or `X`; an author holds no `*`; a date is
// `YYYY-MM-DD HH:MM`, seconds optional. `who` runs to the last comma of the
// line, so it may hold commas itself. Each read is one pass over the line.

struct Header {
  char mark = ' ';
  std::string_view author;
  std::string_view date;
  std::optional<std::string_view> stage;
  std::optional<std::string_view> file;
  std::optional<std::string_view> resolver;
  std::string_view resolved_at;
};

class HeaderReader {
 public:
  explicit HeaderReader(std::string_view line) : s_(line) {}

  size_t pos() const { return i_; }
  void seek(size_t i) { i_ = i; }

  // At least `min` white-space characters.
  bool blanks(size_t min = 1) {
    const size_t n = blank_run(s_, i_);
    if (n == 0 && min > 0) return false;
    i_ += n;
    return true;
  }
  bool literal(std::string_view text) {
    if (!s_.substr(i_).starts_with(text)) return false;
    i_ += text.size();
    return true;
  }
  // Nothing but white space left.
  bool ends() const { return i_ + blank_run(s_, i_) == s_.size(); }
  // White space, `·`, white space.
  bool dot() { return blanks() && literal("\u00B7") && blanks(); }

  bool mark(char& out) {
    if (s_.size() - i_ < 3 || s_[i_] != '[' || s_[i_ + 2] != ']') return false;
    const char m = s_[i_ + 1];
    if (m != ' ' && m != 'x' && m != 'X') return false;
    out = m;
    i_ += 3;
    return true;
  }
  // `**`, a name without `*`, `**`.
  bool author(std::string_view& out) {
    if (!literal("**")) return false;
    const size_t star = s_.find('*', i_);
    if (star == std::string_view::npos || star == i_ || !s_.substr(star).starts_with("**")) return false;
    out = s_.substr(i_, star - i_);
    i_ = star + 2;
    return true;
  }
  bool date(std::string_view& out) {
    constexpr std::string_view kShape = "0000-00-00 00:00";
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (s_.size() - i_ < kShape.size()) return false;
    for (size_t k = 0; k < kShape.size(); ++k) {
      const char c = s_[i_ + k];
      if (kShape[k] == '0' ? !digit(c) : c != kShape[k]) return false;
    }
    size_t n = kShape.size();
    if (s_.size() - i_ >= n + 3 && s_[i_ + n] == ':' && digit(s_[i_ + n + 1]) && digit(s_[i_ + n + 2])) n += 3;
    out = s_.substr(i_, n);
    i_ += n;
    return true;
  }
  // A backtick, a text without one, a backtick.
  bool code(std::string_view& out) {
    if (!literal("`")) return false;
    const size_t close = s_.find('`', i_);
    if (close == std::string_view::npos || close == i_) return false;
    out = s_.substr(i_, close - i_);
    i_ = close + 1;
    return true;
  }
  // White space, then `who` up to the line's last comma, after which
  // `tail` must read the rest. `who` is at least one character: when the
  // comma follows the white space directly, the last white-space character
  // is taken for it (provided there are two or more).
  template <class Tail>
  bool resolver(std::string_view& who, Tail&& tail) {
    const size_t run = blank_run(s_, i_);
    if (run == 0) return false;
    const size_t comma = s_.rfind(',');
    if (comma == std::string_view::npos || comma < i_ + run) return false;
    size_t from = i_ + run;
    if (comma == from) {
      size_t last = from - 1;  // the start of the run's last character
      while (last > i_ && (static_cast<unsigned char>(s_[last]) & 0xC0) == 0x80) --last;
      if (last == i_) return false;
      from = last;
    }
    const size_t before = i_;
    i_ = comma + 1;
    if (!tail(*this)) {
      i_ = before;
      return false;
    }
    who = s_.substr(from, comma - from);
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// `[ · stage: `s`][ · file: `f`]`
void read_stage_and_file(HeaderReader& r, Header& h) {
  for (auto [label, field] : {std::pair{"stage:", &h.stage}, std::pair{"file:", &h.file}}) {
    const size_t at = r.pos();
    std::string_view value;
    if (r.dot() && r.literal(label) && r.blanks(0) && r.code(value)) {
      *field = value;
    } else {
      r.seek(at);
    }
  }
}

// The rest of a line whose last part, "who resolved it and when", is
// optional: that part as `read_resolved` reads it to the line's end, or
// nothing but white space.
template <class ReadResolved>
std::optional<Header> end_with_resolver(HeaderReader& r, Header& h, ReadResolved&& read_resolved) {
  const size_t at = r.pos();
  std::string_view who, when;
  if (read_resolved(r, who, when)) {
    h.resolver = who;
    h.resolved_at = when;
    return h;
  }
  r.seek(at);
  if (!r.ends()) return std::nullopt;
  return h;
}

std::optional<Header> read_task_header(std::string_view line) {
  HeaderReader r(line);
  Header h;
  if (!(r.literal("-") && r.blanks() && r.mark(h.mark) && r.blanks() && r.author(h.author) && r.dot() &&
        r.date(h.date))) {
    return std::nullopt;
  }
  read_stage_and_file(r, h);
  return end_with_resolver(r, h, [](HeaderReader& rest, std::string_view& who, std::string_view& when) {
    return rest.dot() && rest.literal("resolved") && rest.blanks() && rest.literal("by") &&
           rest.resolver(who, [&](HeaderReader& t) { return t.blanks(0) && t.date(when) && t.ends(); });
  });
}

std::optional<Header> read_plain_header(std::string_view line) {
  HeaderReader r(line);
  Header h;
  if (!(r.author(h.author) && r.dot() && r.date(h.date))) return std::nullopt;
  read_stage_and_file(r, h);
  if (!r.ends()) return std::nullopt;
  return h;
}

std::optional<Header> read_status_line(std::string_view line) {
  HeaderReader r(line);
  Header h;
  if (!(r.literal("-") && r.blanks() && r.mark(h.mark) && r.blanks() && r.literal("resolved"))) return std::nullopt;
  return end_with_resolver(r, h, [](HeaderReader& rest, std::string_view& who, std::string_view& when) {
    return rest.blanks() && rest.literal("(by") &&
           rest.resolver(who, [&](HeaderReader& t) { return t.blanks(0) && t.date(when) && t.literal(")") && t.ends(); });
  });
}

std::optional<Header> read_reply_header(std::string_view line) {
  HeaderReader r(line);
  Header h;
  if (!(r.author(h.author) && r.dot() && r.date(h.date) && r.ends())) return std::nullopt;
  return h;
}

// ---------------------------------------------------------------------------
// Times.

std::string iso_utc(const DateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.date.year, t.date.month, t.date.day, t.hour,
                t.minute, t.second);
  return buf;
}

DateTime as_utc(const std::optional<DateTime>& now) {
  if (!now) return now_utc();
  return from_epoch_us(to_epoch_us(*now), 0);  // a naive time counts as UTC
}

// "c-" followed by every decimal digit of the time text.
std::string derived_id(char prefix, std::string_view created) {
  std::string id{prefix, '-'};
  for (char c : created)
    if (c >= '0' && c <= '9') id.push_back(c);
  return id;
}

// ---------------------------------------------------------------------------
// The file as a sequence of items: threads, and text the reader did not
// understand, kept verbatim so that a rewrite puts it back in its place.

struct Item {
  std::optional<Thread> thread;
  std::string raw;                  // when not a thread
  std::vector<std::string> strays;  // quote blocks of a thread that are not replies
  // Ids that were not in the file but derived from the created time.
  bool derived_id = false;
  std::vector<bool> derived_reply_ids;
};

struct Document {
  std::vector<Item> items;
};

Item raw_item(std::string text) {
  Item it;
  it.raw = std::move(text);
  return it;
}

std::string first_line_for_log(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.size() > 80) {
    size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;
    first = first.substr(0, cut);
  }
  return std::string(first);
}

// One quote block: a reply, or nothing when its first line is not a reply
// header.
struct ParsedReply {
  Reply reply;
  bool derived_id = false;
};

std::optional<ParsedReply> parse_reply_block(const std::vector<std::string_view>& block) {
  std::vector<std::string> lines;
  lines.reserve(block.size());
  for (std::string_view l : block) {
    if (l.starts_with("> ")) lines.emplace_back(l.substr(2));
    else if (l == ">") lines.emplace_back();
    else lines.emplace_back(l.substr(1));
  }
  auto [header, inline_id] = take_out_ids(strip(lines[0]));
  const std::optional<Header> h = read_reply_header(strip(header));
  if (!h) return std::nullopt;
  ParsedReply out;
  out.reply.author = std::string(strip(h->author));
  out.reply.created = detail::read_display_time(h->date);
  std::optional<std::string> found_id;
  std::vector<std::string> body;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (is_blank(lines[i])) {
      body.emplace_back();
      continue;
    }
    auto [rest, id] = take_out_ids(lines[i]);
    if (!found_id && id) found_id = std::move(id);
    std::string_view kept = rstrip(rest);
    if (!kept.empty()) body.emplace_back(kept);
  }
  out.reply.body = std::string(strip(join(body, "\n")));
  if (inline_id) out.reply.id = *inline_id;
  else if (found_id) out.reply.id = *found_id;
  else {
    out.reply.id = derived_id('r', out.reply.created);
    out.derived_id = true;
  }
  return out;
}

std::string unescape_body(std::string_view body) {
  std::vector<std::string_view> lines = lines_of(body);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    std::string_view l = lines[i];
    if (is_escaped(l)) l.remove_prefix(1);
    out.append(l);
  }
  return out;
}

// Body lines, reply blocks and stray quote blocks after the header block.
void read_body_and_replies(const std::vector<std::string_view>& lines, size_t i, Item& item) {
  while (i < lines.size() && is_blank(lines[i])) ++i;
  std::vector<std::string_view> body;
  while (i < lines.size()) {
    if (!lines[i].starts_with('>')) {
      body.push_back(lines[i++]);
      continue;
    }
    size_t j = i;
    while (j < lines.size() && lines[j].starts_with('>')) ++j;
    std::vector<std::string_view> block(lines.begin() + i, lines.begin() + j);
    if (auto r = parse_reply_block(block)) {
      item.thread->replies.push_back(std::move(r->reply));
      item.derived_reply_ids.push_back(r->derived_id);
    } else {
      kLog.warning("skipping a quoted block that is not a reply: %s", first_line_for_log(block[0]).c_str());
      item.strays.push_back(join_lines(lines, i, j));
    }
    i = j;
  }
  item.thread->body = unescape_body(strip(join_lines(body, 0, body.size())));
}

// One section of the current or the plain layout; nothing when its header
// is neither.
std::optional<Item> parse_section(std::string_view piece) {
  std::vector<std::string_view> lines = lines_of(piece);
  size_t h = 0;
  while (h < lines.size() && is_blank(lines[h])) ++h;
  if (h == lines.size()) return std::nullopt;
  auto [header_text, inline_id] = take_out_ids(strip(lines[h]));
  std::string_view header = strip(header_text);

  Item item;
  item.thread.emplace();
  Thread& t = *item.thread;
  size_t next = h + 1;
  if (const std::optional<Header> h = read_task_header(header)) {
    t.author = std::string(strip(h->author));
    t.created = detail::read_display_time(h->date);
    if (h->stage) t.stage = std::string(*h->stage);
    if (h->file) t.file = std::string(*h->file);
    if (h->mark != ' ') {
      t.status = ThreadStatus::kResolved;
      if (h->resolver) {
        t.resolved_by = std::string(strip(*h->resolver));
        t.resolved_at = detail::read_display_time(h->resolved_at);
      }
    }
  } else if (const std::optional<Header> p = read_plain_header(header)) {
    t.author = std::string(strip(p->author));
    t.created = detail::read_display_time(p->date);
    if (p->stage) t.stage = std::string(*p->stage);
    if (p->file) t.file = std::string(*p->file);
    if (next < lines.size()) {
      const std::optional<Header> s = read_status_line(strip(lines[next]));
      if (!s) return std::nullopt;
      if (s->mark != ' ') {
        t.status = ThreadStatus::kResolved;
        if (s->resolver) {
          t.resolved_by = std::string(strip(*s->resolver));
          t.resolved_at = detail::read_display_time(s->resolved_at);
        }
      }
      ++next;
      if (next < lines.size()) {
        auto ids = find_id_comments(lines[next]);
        if (!ids.empty()) {
          if (!inline_id) inline_id = std::string(ids.front().id);
          ++next;
        }
      }
    }
  } else {
    return std::nullopt;
  }
  if (inline_id) {
    t.id = *inline_id;
  } else {
    t.id = derived_id('c', t.created);
    item.derived_id = true;
  }
  read_body_and_replies(lines, next, item);
  return item;
}

// Threads created in the same minute without ids in the file derive the same
// id; a suffix `-2`, `-3`, ... in file order keeps each addressable. The next
// rewrite stores the ids, so they stay put from then on.
void make_derived_ids_unique(Document& doc) {
  std::unordered_set<std::string> used;
  for (const Item& it : doc.items) {
    if (!it.thread) continue;
    if (!it.derived_id) used.insert(it.thread->id);
    for (size_t r = 0; r < it.thread->replies.size(); ++r)
      if (!it.derived_reply_ids[r]) used.insert(it.thread->replies[r].id);
  }
  auto claim = [&](std::string& id) {
    std::string base = id;
    for (int n = 2; used.count(id); ++n) id = base + "-" + std::to_string(n);
    used.insert(id);
  };
  for (Item& it : doc.items) {
    if (!it.thread) continue;
    if (it.derived_id) claim(it.thread->id);
    for (size_t r = 0; r < it.thread->replies.size(); ++r) {
      if (it.derived_reply_ids[r]) claim(it.thread->replies[r].id);
      it.thread->replies[r].parent = it.thread->id;
    }
  }
}

// ---------------------------------------------------------------------------
// The legacy layout: YAML documents `---` / header / `---` / body.

// The text of a header value. A date-time that YAML read as a time stamp
// comes back in the system's own ISO form, so that it can still be shown and
// read back.
std::string value_text(const yaml::Value& v) {
  if (v.is_datetime()) return iso_utc(from_epoch_us(to_epoch_us(v.as_datetime()), 0));
  if (v.is_date()) return format_date(v.as_date());
  return yaml::display_text(v);
}

std::optional<std::string> text_of(const yaml::Value& header, std::string_view key) {
  const yaml::Value* v = header.find(key);
  if (!v || v->is_null()) return std::nullopt;
  return value_text(*v);
}

Document parse_legacy(std::string_view text) {
  Document doc;
  std::vector<std::string_view> lines = lines_of(text);
  std::unordered_map<std::string, size_t> thread_at;  // id -> latest item with it
  auto keep_raw = [&](size_t from, size_t to, const char* why) {
    std::string raw(strip_line_breaks(join_lines(lines, from, to)));
    if (is_blank(raw)) return;
    kLog.warning("skipping %s: %s", why, first_line_for_log(raw).c_str());
    doc.items.push_back(raw_item(std::move(raw)));
  };
  auto is_marker = [&](size_t i) { return strip(lines[i]) == "---"; };

  size_t i = 0;
  while (i < lines.size()) {
    size_t open = i;
    while (open < lines.size() && !is_marker(open)) ++open;
    if (open > i) keep_raw(i, open, "text outside the comment documents");
    if (open == lines.size()) break;
    size_t close = open + 1;
    while (close < lines.size() && !is_marker(close)) ++close;
    if (close == lines.size()) {
      keep_raw(open, close, "a comment document without the end of its header");
      break;
    }
    size_t end = close + 1;
    while (end < lines.size() && !is_marker(end)) ++end;
    i = end;

    yaml::Value header;
    try {
      header = yaml::load(join_lines(lines, open + 1, close));
    } catch (const std::exception&) {
      keep_raw(open, end, "a comment document whose header is not YAML");
      continue;
    }
    if (header.is_null()) header = yaml::Map{};
    if (!header.is_map()) {
      keep_raw(open, end, "a comment document whose header is not a mapping");
      continue;
    }
    std::string body(strip(join_lines(lines, close + 1, end)));
    std::optional<std::string> kind = text_of(header, "kind");
    auto id = text_of(header, "id");
    auto author = text_of(header, "author");
    auto created = text_of(header, "created");
    if (kind == "comment") {
      auto status_text = text_of(header, "status");
      auto status = status_text ? parse_thread_status(*status_text) : std::nullopt;
      if (!id || !author || !created || !status) {
        keep_raw(open, end, "a comment document that lacks a field or has an unknown status");
        continue;
      }
      Item it;
      it.thread = Thread{*id,       *status, text_of(header, "stage"),       text_of(header, "file"),
                         *author,   *created, std::move(body),               text_of(header, "resolved_at"),
                         text_of(header, "resolved_by"), {}};
      thread_at[*id] = doc.items.size();
      doc.items.push_back(std::move(it));
    } else if (kind == "reply") {
      auto parent = text_of(header, "parent");
      auto at = parent ? thread_at.find(*parent) : thread_at.end();
      if (!id || !author || !created || at == thread_at.end()) {
        keep_raw(open, end, "a reply document that lacks a field or whose thread does not come before it");
        continue;
      }
      Item& owner = doc.items[at->second];
      owner.thread->replies.push_back(Reply{*id, *parent, *author, *created, std::move(body)});
      owner.derived_reply_ids.push_back(false);
    } else {
      keep_raw(open, end, "a document that is neither a comment nor a reply");
    }
  }
  return doc;
}

Document parse_document(std::string_view text) {
  Document doc;
  bool any_thread = false;
  std::vector<std::string_view> lines = lines_of(text);
  size_t from = 0;
  auto take_piece = [&](size_t to) {
    std::string piece(strip_line_breaks(join_lines(lines, from, to)));
    from = to + 1;
    if (is_blank(piece)) return;
    if (auto item = parse_section(piece)) {
      any_thread = true;
      doc.items.push_back(std::move(*item));
    } else {
      kLog.warning("skipping a section that is not a comment thread: %s", first_line_for_log(piece).c_str());
      doc.items.push_back(raw_item(std::move(piece)));
    }
  };
  for (size_t i = 0; i < lines.size(); ++i)
    if (is_separator(lines[i])) take_piece(i);
  take_piece(lines.size());
  if (!any_thread && !is_blank(text)) return parse_legacy(text);
  make_derived_ids_unique(doc);
  return doc;
}

// ---------------------------------------------------------------------------
// Writing.

// A name as a header can carry it: on one line, without `*` and without id
// comments (which reading takes out of a header first), trimmed. The caller
// writes an empty name as one blank so that the header still reads.
std::string header_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*') continue;
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return std::string(strip(take_out_ids(out).first));
}

// A stage or file value between backticks, likewise: on one line, no
// backticks, no id comments. Only values read from a legacy file can need
// this; new threads refuse such values.
std::string header_code(std::string_view value) {
  std::string out;
  for (char c : value) out.push_back(c == '\n' || c == '\r' ? ' ' : c == '`' ? '\'' : c);
  return take_out_ids(out).first;
}

// Whether the id survives the trip through an id comment. Ids minted here
// always do; an id from a legacy file that holds blanks, `-->` or lacks the
// `c-`/`r-` prefix does not, and is left out so that reading derives one.
bool writable_id(std::string_view id) {
  std::string comment = "<!-- " + std::string(id) + " -->";
  auto found = find_id_comments(comment);
  return found.size() == 1 && found[0].id == id && found[0].end == comment.size();
}

std::string id_comment(std::string_view id) {
  return writable_id(id) ? " <!-- " + std::string(id) + " -->" : std::string();
}

void append_body(std::string& out, std::string_view body) {
  std::string text = normalize_newlines(body);
  std::vector<std::string_view> lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    if (needs_escape(lines[i])) out.push_back('\\');
    out.append(lines[i]);
  }
}

std::string render_section(const Thread& t, const std::vector<std::string>& strays) {
  std::string author = header_name(t.author);
  std::string out = t.status == ThreadStatus::kResolved ? "- [x] **" : "- [ ] **";
  out += author.empty() ? " " : author;
  out += "** · " + detail::display_time(t.created);
  std::string stage = t.stage ? header_code(*t.stage) : "";
  std::string file = t.file ? header_code(*t.file) : "";
  if (!stage.empty()) out += " · stage: `" + stage + "`";
  if (!file.empty()) out += " · file: `" + file + "`";
  if (t.status == ThreadStatus::kResolved && t.resolved_by && t.resolved_at) {
    // A resolution time the header grammar cannot read back (only possible
    // from a legacy file) is left out rather than making the header unreadable.
    std::string by = header_name(*t.resolved_by);
    std::string at = detail::display_time(*t.resolved_at);
    if (!by.empty() && display_date_re().search(at)) out += " · resolved by " + by + ", " + at;
  }
  out += id_comment(t.id);
  if (!t.body.empty()) {
    out += "\n\n";
    append_body(out, t.body);
  }
  for (const Reply& r : t.replies) {
    std::string name = header_name(r.author);
    out += "\n\n> **" + (name.empty() ? std::string(" ") : name) + "** · " + detail::display_time(r.created) +
           id_comment(r.id);
    std::string body = normalize_newlines(r.body);
    for (std::string_view line : lines_of(body)) {
      out += line.empty() ? "\n>" : "\n> ";
      out.append(line);
    }
  }
  for (const std::string& s : strays) out += "\n\n" + s;
  return out;
}

std::string render_document(const Document& doc) {
  std::string out;
  for (const Item& it : doc.items) {
    if (!out.empty()) out += kSectionSeparator;
    out += it.thread ? render_section(*it.thread, it.strays) : it.raw;
  }
  if (!out.empty()) out.push_back('\n');
  return out;
}

fs::path comments_path(const fs::path& project_dir) { return project_dir / kCommentsFilename; }

// comments.md is read only when it is a regular file inside the project
// folder (a link within it counts; one leading out throws
// OutsideRootError); anything else, a pipe included, reads as no threads
// without being waited on.
Document load_document(const fs::path& project_dir, FileStamps* reads = nullptr) {
  const std::optional<std::string> text = read_file_beneath(project_dir, comments_path(project_dir), reads);
  if (!text) return {};
  return parse_document(normalize_newlines(to_valid_utf8(*text)));
}

void store_document(const fs::path& project_dir, const Document& doc) {
  fs::path path = comments_path(project_dir);
  std::string text = render_document(doc);
  if (text.empty()) {
    remove_beneath(project_dir, path);
    return;
  }
  atomic_write_beneath(project_dir, path, text);
}

Thread* find_thread(Document& doc, std::string_view id) {
  for (Item& it : doc.items)
    if (it.thread && it.thread->id == id) return &*it.thread;
  return nullptr;
}

[[noreturn]] void thread_not_found(std::string_view id) {
  throw MissingEntryError("comment thread " + quote_literal(id) + " not found");
}

// A stage or file for a new thread: empty means none; a value the header
// cannot carry back is refused rather than changed.
std::optional<std::string> code_value(std::optional<std::string> value, const char* what) {
  if (!value || value->empty()) return std::nullopt;
  if (value->find_first_of("`\r\n") != std::string::npos || !find_id_comments(*value).empty())
    throw ValidationError(std::string("comment ") + what + " " + quote_literal(*value) +
                          " cannot hold a backtick, a line break or an id comment");
  return value;
}

}  // namespace

std::string_view to_string(ThreadStatus status) { return status == ThreadStatus::kResolved ? "resolved" : "open"; }

std::optional<ThreadStatus> parse_thread_status(std::string_view text) {
  if (text == "open") return ThreadStatus::kOpen;
  if (text == "resolved") return ThreadStatus::kResolved;
  return std::nullopt;
}

std::string detail::display_time(std::string_view iso) {
  size_t t = iso.find('T');
  if (t == std::string_view::npos) return std::string(iso);
  std::string_view time = iso.substr(t + 1);
  time = time.substr(0, time.find_first_of("Z+-"));
  size_t c1 = time.find(':');
  if (c1 == std::string_view::npos) return std::string(iso);
  size_t c2 = time.find(':', c1 + 1);
  std::string out(iso.substr(0, t));
  out += ' ';
  out += time.substr(0, c2);
  return out;
}

std::string detail::read_display_time(std::string_view display) {
  if (display.find('T') != std::string_view::npos) return std::string(display);
  size_t sp = display.find(' ');
  if (sp == std::string_view::npos) return std::string(display);
  std::string_view date = display.substr(0, sp);
  std::vector<std::string_view> fields;
  std::string_view time = display.substr(sp + 1);
  for (size_t from = 0;;) {
    size_t c = time.find(':', from);
    fields.push_back(time.substr(from, c == std::string_view::npos ? std::string_view::npos : c - from));
    if (c == std::string_view::npos) break;
    from = c + 1;
  }
  if (fields.size() < 2) return std::string(display);
  std::string out(date);
  out += 'T';
  out += fields[0];
  out += ':';
  out += fields[1];
  out += ':';
  out += fields.size() == 2 ? std::string_view("00") : fields[2];
  out += 'Z';
  return out;
}

std::string detail::new_comment_id(char prefix, const DateTime& now_utc) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c-%04d%02d%02d%02d%02d%02d%03d-", prefix, now_utc.date.year, now_utc.date.month,
                now_utc.date.day, now_utc.hour, now_utc.minute, now_utc.second, now_utc.microsecond / 1000);
  return buf + random_hex(8);
}

std::vector<Thread> detail::parse_comments(std::string_view text) {
  std::string clean = normalize_newlines(to_valid_utf8(text));
  std::vector<Thread> out;
  for (Item& it : parse_document(clean).items)
    if (it.thread) out.push_back(std::move(*it.thread));
  return out;
}

std::string detail::format_comments(const std::vector<Thread>& threads) {
  Document doc;
  for (const Thread& t : threads) {
    Item it;
    it.thread = t;
    doc.items.push_back(std::move(it));
  }
  return render_document(doc);
}

std::vector<Thread> read_comments(const fs::path& project_dir, FileStamps* reads) {
  std::vector<Thread> out;
  for (Item& it : load_document(project_dir, reads).items)
    if (it.thread) out.push_back(std::move(*it.thread));
  return out;
}

Thread add_thread(const fs::path& project_dir, std::string_view body, std::string_view author,
                  std::optional<std::string> stage, std::optional<std::string> file, std::optional<DateTime> now) {
  std::string text(strip(normalize_newlines(body)));
  if (text.empty()) throw ValidationError("comment body is empty");
  stage = code_value(std::move(stage), "stage");
  file = code_value(std::move(file), "file");
  DateTime at = as_utc(now);
  Document doc = load_document(project_dir);
  Thread t{detail::new_comment_id('c', at),
           ThreadStatus::kOpen,
           std::move(stage),
           std::move(file),
           std::string(author),
           iso_utc(at),
           std::move(text),
           std::nullopt,
           std::nullopt,
           {}};
  Item it;
  it.thread = t;
  doc.items.push_back(std::move(it));
  store_document(project_dir, doc);
  return t;
}

Reply add_reply(const fs::path& project_dir, std::string_view thread_id, std::string_view body,
                std::string_view author, std::optional<DateTime> now) {
  std::string text(strip(normalize_newlines(body)));
  if (text.empty()) throw ValidationError("reply body is empty");
  DateTime at = as_utc(now);
  Document doc = load_document(project_dir);
  Thread* t = find_thread(doc, thread_id);
  if (!t) thread_not_found(thread_id);
  Reply r{detail::new_comment_id('r', at), t->id, std::string(author), iso_utc(at), std::move(text)};
  t->replies.push_back(r);
  store_document(project_dir, doc);
  return r;
}

Thread set_status(const fs::path& project_dir, std::string_view thread_id, ThreadStatus status,
                  std::string_view resolver, std::optional<DateTime> now) {
  DateTime at = as_utc(now);
  Document doc = load_document(project_dir);
  Thread* t = find_thread(doc, thread_id);
  if (!t) thread_not_found(thread_id);
  t->status = status;
  if (status == ThreadStatus::kResolved) {
    t->resolved_at = iso_utc(at);
    t->resolved_by = std::string(resolver);
  } else {
    t->resolved_at.reset();
    t->resolved_by.reset();
  }
  Thread changed = *t;
  store_document(project_dir, doc);
  return changed;
}

void delete_thread(const fs::path& project_dir, std::string_view thread_id) {
  Document doc = load_document(project_dir);
  size_t before = doc.items.size();
  std::erase_if(doc.items, [&](const Item& it) { return it.thread && it.thread->id == thread_id; });
  if (doc.items.size() == before) return;
  store_document(project_dir, doc);
}

}  // namespace nalto
