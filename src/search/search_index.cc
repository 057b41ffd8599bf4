/*
 * Keeps an inverted index of the vault's documents in memory and answers queries from it.
 * IndexData holds each file's words as numbers in two forms: a stream in reading order, needed for
 * phrases, and postings from word to documents, which narrow the candidates. SearchIndex builds it
 * in a thread, then brings it up to date before each search from the marks left by look_at and
 * invalidate, with sweeps of the whole vault at intervals. mu_ guards the index and its state,
 * marks_mu_ the marks; where both are held, mu_ is taken first.
 */
#include "search/search_index.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/log.h"
#include "search/fold.h"
#include "search/sources.h"

namespace nalto::search {

namespace {

const log::Logger kLog("search");

// Seven bits to a byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
// 0x02. Ids are given in order of first appearance, so the first 128 words take one byte each.
void put_varint(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Decodes the words of [begin, end) of a token stream into `out`.
void decode_words(const std::string& stream, uint32_t begin, uint32_t end, std::vector<uint32_t>& out) {
  // `begin` and `end` must lie on word boundaries, as the offsets in DocRec do: the inner loop
  // looks for the last byte of a number without checking `stop`.
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(stream.data()) + begin;
  const auto* stop = reinterpret_cast<const unsigned char*>(stream.data()) + end;
  while (p < stop) {
    uint32_t v = 0;
    int shift = 0;
    while (*p & 0x80) {
      v |= static_cast<uint32_t>(*p++ & 0x7F) << shift;
      shift += 7;
    }
    v |= static_cast<uint32_t>(*p++) << shift;
    out.push_back(v);
  }
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int64_t wall_ns(const Vault& vault) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(vault.now().time_since_epoch()).count();
}

// A file changed within the clock's tick may change again without its time
// moving: such a file is read again at every look until it has settled.
bool has_settled(const SourceFile& file, int64_t now_ns) {
  FileStamp stamp;
  stamp.size = file.size;
  stamp.modified_ns = file.modified_ns;
  // The modification time serves as both times of the stamp.
  stamp.changed_ns = file.modified_ns;
  return settled(stamp, now_ns);
}

}  // namespace

// The index proper; SearchIndex adds the thread, the lock and freshness.
class IndexData {
 public:
  explicit IndexData(const Corpus& corpus) : corpus_(corpus) {
    // The corpus's kinds take the first numbers, in its order.
    for (const KindInfo& info : corpus.kinds()) kinds_.push_back(info.kind);
  }

  // Indexes (or indexes again) one file from its text; nothing (no text)
  // removes it.
  void put_file(const SourceFile& file, const std::optional<std::string>& text, bool settled) {
    // A changed file is removed and added as new: its old documents are marked dead, not edited,
    // and the new ones get higher numbers.
    remove_file(file.path);
    if (!text) return;
    // The slot of a file removed before, when there is one: a file read
    // again at every look (one that never settles) takes no more room.
    uint32_t slot = static_cast<uint32_t>(files_.size());
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    }
    // The record is filled aside and moved into its slot once complete; the documents already name
    // the slot they will lie in.
    FileRec rec;
    rec.source = file;
    rec.settled = settled;
    const auto docs = corpus_.extract(file, *text);
    for (size_t i = 0; i < docs.size(); ++i) {
      const SearchDoc& doc = docs[i];
      DocRec d;
      d.file = slot;
      d.ordinal = static_cast<uint32_t>(i);
      d.kind = kind_index(doc.kind);
      d.time = doc.time;
      // Offsets into the file's stream: the title's words are [begin, title_end) and the body's
      // [title_end, end), so either field can be decoded alone.
      d.begin = static_cast<uint32_t>(rec.tokens.size());
      // Numbers only grow between compactions, which keeps the postings ascending when documents
      // are appended to them.
      const uint32_t id = static_cast<uint32_t>(docs_.size());
      add_words(doc.title, id, rec.tokens);
      d.title_end = static_cast<uint32_t>(rec.tokens.size());
      add_words(doc.body, id, rec.tokens);
      d.end = static_cast<uint32_t>(rec.tokens.size());
      text_bytes_ += doc.title.size() + doc.body.size();
      rec.text_bytes += doc.title.size() + doc.body.size();
      rec.docs.push_back(id);
      docs_.push_back(d);
      ++alive_docs_;
    }
    rec.tokens.shrink_to_fit();
    by_path_[file.path] = slot;
    if (slot == files_.size()) {
      files_.push_back(std::move(rec));
    } else {
      files_[slot] = std::move(rec);
    }
    // Has to come after the record is in files_, since compaction keeps just the documents it
    // finds there. 5000 dead against 3000 live documents set it off; 5000 against 6000 do not, so
    // the work stays in proportion to what it frees.
    if (dead_docs_ > 4096 && dead_docs_ > alive_docs_) compact();
  }

  void remove_file(const std::string& path) {
    const auto it = by_path_.find(path);
    if (it == by_path_.end()) return;
    FileRec& rec = files_[it->second];
    // The postings still name these documents; searches pass over them by the `alive` flag until
    // compact drops them.
    for (uint32_t id : rec.docs) {
      docs_[id].alive = false;
      ++dead_docs_;
      --alive_docs_;
    }
    text_bytes_ -= rec.text_bytes;
    // Emptying the record frees its stream and its list of documents, so compact finds nothing to
    // keep in this slot.
    rec = FileRec{};
    rec.gone = true;
    free_slots_.push_back(it->second);
    by_path_.erase(it);
  }

  // The state the index holds of each file, by path.
  const std::map<std::string, uint32_t>& by_path() const { return by_path_; }
  // Whether the file is as it was read: the same state, and one that had
  // settled then.
  bool unchanged(uint32_t slot, const SourceFile& now) const {
    // A file read before it had settled counts as changed at each look, even when its state is
    // equal.
    return files_[slot].settled && files_[slot].source == now;
  }

  // Works on word numbers instead of text, by the rule of term_matches. Not const: it may sort the
  // vocabulary and it uses words_ as scratch space, so two searches must not run at once.
  std::vector<Hit> search(const Query& query) {
    // Sorting waits for the first search after new words came, so indexing many files costs one
    // sort instead of one per word.
    if (sorted_dirty_) sort_words();
    // The words each query word accepts: one id, or a set for a prefix.
    struct Position {
      uint32_t id = kNone;            // exact
      std::vector<uint32_t> ids;      // prefix: sorted
    };
    std::vector<std::vector<Position>> terms;
    for (const QueryTerm& term : query.terms) {
      std::vector<Position> positions;
      for (size_t k = 0; k < term.words.size(); ++k) {
        Position pos;
        if (term.prefix && k + 1 == term.words.size()) {
          pos.ids = prefix_ids(term.words[k]);
          // Each term must match, so one word that no document can supply settles the whole query.
          if (pos.ids.empty()) return {};
        } else {
          const auto it = vocabulary_.find(term.words[k]);
          if (it == vocabulary_.end()) return {};
          pos.id = it->second;
        }
        positions.push_back(std::move(pos));
      }
      terms.push_back(std::move(positions));
    }
    auto accepts = [](const Position& pos, uint32_t id) {
      // `id` tells the two forms apart: kNone means a prefix, whose set must be ascending for the
      // binary search.
      return pos.id != kNone ? pos.id == id : std::binary_search(pos.ids.begin(), pos.ids.end(), id);
    };
    auto match_in = [&](const std::vector<uint32_t>& words, const std::vector<Position>& term) {
      const size_t n = term.size();
      for (size_t i = 0; i + n <= words.size(); ++i) {
        size_t k = 0;
        while (k < n && accepts(term[k], words[i + k])) ++k;
        if (k == n) return true;
      }
      return false;
    };
    // Documents that hold each term's words, narrowed term by term; a
    // phrase is then checked in the document's words.
    std::vector<uint16_t> seen(docs_.size(), 0);
    std::vector<uint32_t> candidates;
    for (size_t t = 0; t < terms.size(); ++t) {
      const auto& term = terms[t];
      // The position with the fewest documents gives the candidates.
      size_t best = 0;
      // Any document with the phrase holds each of its words, so starting from the rarest loses
      // none. For "the invoice", with 900 documents for "the" and 12 for "invoice", 12 are
      // visited.
      size_t best_count = SIZE_MAX;
      for (size_t k = 0; k < term.size(); ++k) {
        size_t count = 0;
        if (term[k].id != kNone) {
          count = postings_[term[k].id].size();
        } else {
          // A document holding several words of the prefix is counted more than once here; the sum
          // just serves to compare positions.
          for (uint32_t id : term[k].ids) count += postings_[id].size();
        }
        if (count < best_count) best = k, best_count = count;
      }
      auto visit = [&](uint32_t doc) {
        // seen[doc] is the number of leading terms the document has matched. It moves from t to t
        // + 1 at most once per term, so a repeated visit changes nothing, and a document that
        // missed an earlier term stays behind for good.
        if (seen[doc] == t && docs_[doc].alive) seen[doc] = static_cast<uint16_t>(t + 1);
      };
      if (term[best].id != kNone) {
        for (uint32_t doc : postings_[term[best].id]) visit(doc);
      } else {
        for (uint32_t id : term[best].ids) {
          for (uint32_t doc : postings_[id]) visit(doc);
        }
      }
      // A term of one word needs no look at the stream: its posting already proves that the word
      // is in the title or the body.
      if (term.size() > 1) {
        // Every other word must be there too, and in order.
        for (size_t doc = 0; doc < seen.size(); ++doc) {
          if (seen[doc] != t + 1) continue;
          const DocRec& d = docs_[doc];
          const std::string& stream = files_[d.file].tokens;
          // Title and body are decoded apart, so that a phrase can't match across the border
          // between them.
          decode_words(stream, d.begin, d.title_end, words_);
          bool ok = match_in(words_, term);
          if (!ok) {
            decode_words(stream, d.title_end, d.end, words_);
            ok = match_in(words_, term);
          }
          // Set back to t, the document fails the test of the next term and the final one.
          if (!ok) seen[doc] = static_cast<uint16_t>(t);
        }
      }
    }
    std::vector<Hit> hits;
    const uint16_t all = static_cast<uint16_t>(terms.size());
    for (size_t doc = 0; doc < seen.size(); ++doc) {
      if (seen[doc] != all) continue;
      const DocRec& d = docs_[doc];
      const FileRec& file = files_[d.file];
      decode_words(file.tokens, d.begin, d.title_end, words_);
      bool title_hit = false;
      // One term in the title is enough, the same meaning of a title hit as in match_doc.
      for (const auto& term : terms) title_hit = title_hit || match_in(words_, term);
      hits.push_back(Hit{file.source.path, d.ordinal, kinds_[d.kind], title_hit, d.time});
    }
    rank(hits);
    return hits;
  }

  // The byte count is an estimate, made from capacities because reserved room takes memory too.
  void fill(IndexStats& stats) const {
    stats.files = by_path_.size();
    stats.documents = alive_docs_;
    stats.words = vocabulary_.size();
    stats.text_bytes = text_bytes_;
    size_t bytes = docs_.capacity() * sizeof(DocRec) + files_.capacity() * sizeof(FileRec) +
                   postings_.capacity() * sizeof(std::vector<uint32_t>) + sorted_.capacity() * sizeof(uint32_t) +
                   words_by_id_.capacity() * sizeof(const std::string*);
    // Strings of up to 15 characters are taken to lie within the string object itself, which is
    // counted elsewhere; longer ones add their own allocation.
    for (const FileRec& file : files_) bytes += file.tokens.capacity() + file.docs.capacity() * sizeof(uint32_t) +
                                              (file.source.path.capacity() > 15 ? file.source.path.capacity() : 0);
    for (const auto& list : postings_) bytes += list.capacity() * sizeof(uint32_t);
    // A node of each map: its links and hash besides the key and value.
    constexpr size_t kNodeBytes = 48;
    for (const auto& [word, id] : vocabulary_) bytes += kNodeBytes + (word.capacity() > 15 ? word.capacity() : 0);
    bytes += vocabulary_.bucket_count() * sizeof(void*);
    for (const auto& [path, slot] : by_path_) bytes += kNodeBytes + (path.capacity() > 15 ? path.capacity() : 0);
    stats.index_bytes = bytes;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct DocRec {
    uint32_t file = 0;
    uint32_t ordinal = 0;
    uint32_t kind = 0;
    uint32_t begin = 0;  // the title's words in the file's stream,
    uint32_t title_end = 0;
    uint32_t end = 0;  // then the body's
    int64_t time = 0;
    bool alive = true;
  };
  struct FileRec {
    SourceFile source;
    std::vector<uint32_t> docs;
    std::string tokens;  // the words of its documents, as varints
    size_t text_bytes = 0;
    bool settled = false;
    bool gone = false;
  };

  // A kind the corpus did not list gets the next number, so documents of it are still found.
  uint32_t kind_index(const std::string& kind) {
    const auto it = std::find(kinds_.begin(), kinds_.end(), kind);
    if (it != kinds_.end()) return static_cast<uint32_t>(it - kinds_.begin());
    kinds_.push_back(kind);
    return static_cast<uint32_t>(kinds_.size() - 1);
  }

  void add_words(std::string_view text, uint32_t doc, std::string& stream) {
    for_each_word(text, [&](size_t, size_t, std::string_view folded) {
      const uint32_t id = word_id(folded);
      put_varint(stream, id);
      auto& list = postings_[id];
      // Comparing with the last entry is enough to avoid duplicates, since the words of one
      // document are added together and document numbers ascend.
      if (list.empty() || list.back() != doc) list.push_back(doc);
    });
  }

  // A word keeps its number for the life of the index, even when no document holds it any longer;
  // streams and postings both rely on that.
  uint32_t word_id(std::string_view folded) {
    const auto it = vocabulary_.find(std::string(folded));
    if (it != vocabulary_.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(words_by_id_.size());
    const auto inserted = vocabulary_.emplace(std::string(folded), id).first;
    words_by_id_.push_back(&inserted->first);
    // Three tables grow together here: the id just given is the index of the word's text and of
    // its postings.
    postings_.emplace_back();
    sorted_dirty_ = true;
    return id;
  }

  void sort_words() {
    sorted_.resize(words_by_id_.size());
    for (uint32_t i = 0; i < sorted_.size(); ++i) sorted_[i] = i;
    std::sort(sorted_.begin(), sorted_.end(),
              [&](uint32_t a, uint32_t b) { return *words_by_id_[a] < *words_by_id_[b]; });
    sorted_dirty_ = false;
  }

  // Needs sorted_ to be up to date. Words with a common prefix stand side by side in it: for "car"
  // among "car", "card", "cat", the search lands on "car" and the loop stops at "cat".
  std::vector<uint32_t> prefix_ids(const std::string& prefix) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), prefix,
                               [&](uint32_t id, const std::string& p) { return *words_by_id_[id] < p; });
    std::vector<uint32_t> ids;
    for (; it != sorted_.end() && words_by_id_[*it]->compare(0, prefix.size(), prefix) == 0; ++it) {
      // Words left without documents by a compaction are passed over.
      if (!postings_[*it].empty()) ids.push_back(*it);
    }
    // They were gathered in the order of their text, but the binary search in `accepts` needs them
    // in the order of their numbers.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Drops the documents of removed and changed files: numbers the live
  // documents again and rebuilds the postings from their word streams.
  void compact() {
    std::vector<DocRec> docs;
    docs.reserve(alive_docs_);
    for (auto& list : postings_) list.clear();
    std::vector<uint32_t> words;
    for (FileRec& file : files_) {
      // By reference: the file's own list gets the new numbers in the same pass.
      for (uint32_t& id : file.docs) {
        const DocRec& d = docs_[id];
        const uint32_t fresh = static_cast<uint32_t>(docs.size());
        decode_words(file.tokens, d.begin, d.end, words);
        // Numbers are given in the order of this walk, so each list is rebuilt ascending, as
        // add_words would have made it.
        for (uint32_t w : words) {
          auto& list = postings_[w];
          if (list.empty() || list.back() != fresh) list.push_back(fresh);
        }
        // The copied offsets stay right, because the streams are left as they are.
        docs.push_back(d);
        id = fresh;
      }
    }
    for (auto& list : postings_) list.shrink_to_fit();
    docs_ = std::move(docs);
    dead_docs_ = 0;
  }

  // Held by reference, so the corpus must outlive the index.
  const Corpus& corpus_;
  std::vector<std::string> kinds_;
  // Slots of removed files stay, emptied, until a file put later takes
  // them (documents of the removed file still name the slot, but only dead
  // ones, which no search and no compaction looks at).
  std::vector<FileRec> files_;
  std::vector<uint32_t> free_slots_;
  std::map<std::string, uint32_t> by_path_;
  std::vector<DocRec> docs_;
  // Live and dead documents together make up docs_.
  size_t alive_docs_ = 0;
  size_t dead_docs_ = 0;
  size_t text_bytes_ = 0;
  std::unordered_map<std::string, uint32_t> vocabulary_;
  std::vector<const std::string*> words_by_id_;  // keys of vocabulary_, whose nodes stay put
  std::vector<std::vector<uint32_t>> postings_;  // ascending document numbers
  std::vector<uint32_t> sorted_;                 // word ids in the order of their text
  bool sorted_dirty_ = false;
  std::vector<uint32_t> words_;  // scratch
};

SearchIndex::SearchIndex(Vault vault, std::unique_ptr<Corpus> corpus, std::chrono::milliseconds sweep_interval,
                         Freshness freshness)
    : vault_(std::move(vault)), corpus_(std::move(corpus)), sweep_interval_(sweep_interval), freshness_(freshness) {}

// Both threads use the members through `this`, so they must end before any member is destroyed.
SearchIndex::~SearchIndex() {
  if (builder_.joinable()) builder_.join();
  if (sweeper_.joinable()) sweeper_.join();
}

// Returns at once, without waiting for the build; when one is running or done it does nothing.
void SearchIndex::prepare() {
  MutexLock lock(mu_);
  if (state_ == State::kIdle) start_build_locked();
}

void SearchIndex::start_build_locked() {
  state_ = State::kBuilding;
  build_error_.clear();
  // Joining while mu_ is held can't deadlock: a failed build sets kIdle under mu_, so whoever sees
  // that state knows the thread has let go of the lock.
  if (builder_.joinable()) builder_.join();  // a failed build's thread, long done
  builder_ = std::thread([this] {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<IndexData> data;
    std::string error;
    try {
      data = std::make_unique<IndexData>(*corpus_);
      // Read once, before the listing, so that no file is taken for older than it is when its turn
      // comes.
      const int64_t now_ns = wall_ns(vault_);
      for (const SourceFile& file : corpus_->list_sources(vault_)) {
        data->put_file(file, read_source(vault_, file.path), has_settled(file, now_ns));
      }
    } catch (const std::exception& e) {
      error = e.what();
      // A half-filled index is thrown away; the next caller that finds kIdle starts afresh.
      data.reset();
    }
    const double took = ms_since(start);
    // The files were read without the lock; it is taken just to publish the result, so stats and
    // prepare don't wait for the build.
    MutexLock lock(mu_);
    if (data) {
      data_ = std::move(data);
      state_ = State::kReady;
      build_ms_ = took;
      last_sweep_ = vault_.monotonic_now();
      kLog.info("Search index built in %.0f ms", took);
    } else {
      build_error_ = error;
      state_ = State::kIdle;
      kLog.warning("Search index failed to build: %s", error.c_str());
    }
    ready_cv_.notify_all();
  });
}

void SearchIndex::wait_ready_locked(MutexLock& lock) {
  if (state_ == State::kIdle) start_build_locked();
  // The wait has to give up mu_, because the builder needs it to publish.
  lock.wait(ready_cv_, [&]() REQUIRES(mu_) { return state_ != State::kBuilding; });
  if (state_ != State::kReady) throw RuntimeError("The search index could not be built: " + build_error_);
}

std::vector<Hit> SearchIndex::search(const Query& query) {
  MutexLock lock(mu_);
  wait_ready_locked(lock);
  // Taken before the look: a change reported while the look runs is kept for the next search
  // instead of being lost with these marks.
  Marks marks = take_marks();
  const bool due = vault_.monotonic_now() - last_sweep_ >= sweep_interval_;
  // With kLookFirst an overdue sweep runs before the answer. Otherwise this search answers from
  // the index as it is, with the marked items brought up to date, and the sweep goes on behind it.
  if (due && freshness_ == Freshness::kLookFirst) marks.all = true;
  look_locked(marks);
  if (!marks.all && due && !sweeping_) start_background_sweep_locked();
  return data_->search(query);
}

Json SearchIndex::answer(const std::string& text, const std::optional<std::string>& kind, size_t limit) {
  const Query query = parse_query(text);
  const auto hits = search(query);
  return render_results(vault_, *corpus_, text, query, hits, kind, limit);
}

void SearchIndex::invalidate(std::string_view path) {
  look_at(path);
  MutexLock lock(marks_mu_);
  marks_.forced.emplace_back(path);
}

void SearchIndex::look_at(std::string_view path) {
  const auto item = item_of(path);
  // Takes marks_mu_ alone, so reporting a change never waits for a search or sweep that holds mu_.
  MutexLock lock(marks_mu_);
  if (!item) {
    // A path that belongs to no item can't be looked at by itself, so the next look takes in the
    // whole vault.
    marks_.all = true;
    return;
  }
  // Kept sorted and without duplicates, so that ten changes to one item cost one look.
  const auto at = std::lower_bound(marks_.items.begin(), marks_.items.end(), *item);
  if (at == marks_.items.end() || *at != *item) marks_.items.insert(at, *item);
}

SearchIndex::Marks SearchIndex::take_marks() {
  MutexLock lock(marks_mu_);
  return std::exchange(marks_, Marks{});
}

void SearchIndex::look_locked(const Marks& marks) {
  if (marks.all) {
    // The full listing covers the marked items too, so they need no look of their own.
    sweep_locked(marks.forced);
    return;
  }
  for (const std::string& item : marks.items) {
    apply_sources_locked(corpus_->list_item(vault_, item), item, marks.forced);
  }
}

void SearchIndex::sweep() {
  MutexLock lock(mu_);
  wait_ready_locked(lock);
  // The forced paths alone are passed on; the other marks are met by the sweep itself.
  Marks marks = take_marks();
  sweep_locked(marks.forced);
}

// Waits for a background sweep, if one is running; it starts none and does not wait for a build.
void SearchIndex::wait_for_looks() {
  MutexLock lock(mu_);
  lock.wait(ready_cv_, [&]() REQUIRES(mu_) { return !sweeping_; });
}

void SearchIndex::sweep_locked(const std::vector<std::string>& forced) {
  const auto start = std::chrono::steady_clock::now();
  // The interval counts from the start of the sweep, and last_sweep_ is set after the changes are
  // applied, so a sweep that throws leaves the next one due.
  const auto now = vault_.monotonic_now();
  apply_sources_locked(corpus_->list_sources(vault_), "", forced);
  last_sweep_ = now;
  last_sweep_ms_ = ms_since(start);
}

void SearchIndex::start_background_sweep_locked() {
  sweeping_ = true;
  last_sweep_ = vault_.monotonic_now();  // no second look while this one runs
  if (sweeper_.joinable()) sweeper_.join();  // the last one, done: sweeping_ was false
  sweeper_ = std::thread([this] {
    const auto start = std::chrono::steady_clock::now();
    // The listing and the stats, the costly part, without the lock.
    std::optional<std::vector<SourceFile>> sources;
    try {
      // A failed listing leaves `sources` without a value. That differs from an empty list, which
      // would remove every file from the index.
      sources = corpus_->list_sources(vault_);
    } catch (const std::exception& e) {
      kLog.warning("Search could not look at the vault: %s", e.what());
    }
    MutexLock lock(mu_);
    try {
      // The feed's marks stay for the next search: this listing may be
      // older than the changes they name.
      if (sources) apply_sources_locked(*sources, "", {});
    } catch (const std::exception& e) {
      kLog.warning("Search could not read the vault's changes: %s", e.what());
    }
    last_sweep_ms_ = ms_since(start);
    // Reached after a failure as well, or no further background sweep could start and
    // wait_for_looks would wait for ever.
    sweeping_ = false;
    ready_cv_.notify_all();
  });
}

// Brings the files under `scope` in line with `sources`; an empty scope is the whole vault.
// `sources` must hold all files of the scope in ascending order of path, since files missing from
// it are removed and the comparison walks both lists once.
void SearchIndex::apply_sources_locked(const std::vector<SourceFile>& sources, const std::string& scope,
                                       const std::vector<std::string>& forced) {
  auto marked = [&](const std::string& path) {
    for (const std::string& p : forced) {
      // A forced path covers itself and what lies below it: "a/b" covers "a/b/c" but not "a/bc".
      // An empty one covers everything.
      if (p.empty() || path == p || (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/')) {
        return true;
      }
    }
    return false;
  };
  // Files of the scope gone since the last look.
  std::vector<std::string> gone;
  {
    // The slash keeps a neighbour out: the scope "a/b" must not remove the files of "a/bc".
    const std::string under = scope.empty() ? std::string() : scope + "/";
    const auto& known = data_->by_path();
    auto it = sources.begin();
    for (auto at = known.lower_bound(under); at != known.end() && at->first.compare(0, under.size(), under) == 0; ++at) {
      const std::string& path = at->first;
      while (it != sources.end() && it->path < path) ++it;
      // Known "a/1", "a/2", "a/4" against listed "a/1", "a/4" leaves "a/2" as gone.
      if (it == sources.end() || it->path != path) gone.push_back(path);
    }
  }
  // Removed in a second step, because remove_file erases from the map that was being walked.
  for (const std::string& path : gone) data_->remove_file(path);
  const int64_t now_ns = wall_ns(vault_);
  for (const SourceFile& file : sources) {
    const auto it = data_->by_path().find(file.path);
    const bool known = it != data_->by_path().end();
    // A forced file is read again even when its size and time are the same as before.
    if (known && data_->unchanged(it->second, file) && !marked(file.path)) continue;
    // A file that vanished after the listing gives no text, and put_file then just removes it.
    data_->put_file(file, read_source(vault_, file.path), has_settled(file, now_ns));
  }
}

IndexStats SearchIndex::stats() const {
  MutexLock lock(mu_);
  IndexStats stats;
  stats.state = state_ == State::kReady ? "ready" : state_ == State::kBuilding ? "building" : "idle";
  // Before the index is ready its counts are left as IndexStats starts them.
  if (data_ && state_ == State::kReady) data_->fill(stats);
  stats.build_ms = build_ms_;
  stats.last_sweep_ms = last_sweep_ms_;
  return stats;
}

}  // namespace nalto::search
