#include "core/resume/resume_ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/copy/copy_constants.h"
#include "core/resume/unit_entries_text.h"

namespace kd {
namespace {

using nlohmann::json;

constexpr std::string_view schema = "korvadisk-resume/1";

json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

json end_json(const LedgerEnd& end) {
    if (end.disk) {
        const LedgerDisk& d = *end.disk;
        return {{"kind", "disk"},
                {"serial", optional_text(d.serial)},
                {"size_bytes", d.size_bytes},
                {"logical_sector", d.logical_sector},
                {"physical_sector", d.physical_sector},
                {"table_fingerprint", d.table_fingerprint}};
    }
    const LedgerFile& f = end.file.value_or(LedgerFile{});
    return {{"kind", "file"},          {"path", f.path},
            {"format", f.format},      {"virtual_size", f.virtual_size},
            {"file_bytes", f.file_bytes}, {"modified", f.modified}};
}

// Reading: every field is looked up with its kind, and a missing or mistyped one is named.
class Reader {
  public:
    explicit Reader(const json& object, std::string where) : o_(object), where_(std::move(where)) {}

    const json& field(const char* name, json::value_t kind, bool nullable = false) {
        static const json null_value;
        auto it = o_.find(name);
        if (it == o_.end()) {
            problem(fmt::format("{}\"{}\" is missing", where_, name));
            return null_value;
        }
        if (nullable && it->is_null()) return *it;
        const bool matches = kind == json::value_t::number_unsigned
                                 ? it->is_number_unsigned()
                                 : kind == json::value_t::number_integer ? it->is_number_integer()
                                                                         : it->type() == kind;
        if (!matches) {
            problem(fmt::format("{}\"{}\" is not {}", where_, name, kind_name(kind)));
            return null_value;
        }
        return *it;
    }
    std::string text(const char* name) {
        const json& v = field(name, json::value_t::string);
        return v.is_string() ? v.get<std::string>() : std::string();
    }
    std::optional<std::string> optional_text(const char* name) {
        const json& v = field(name, json::value_t::string, true);
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    }
    std::uint64_t number(const char* name, std::uint64_t max = ~std::uint64_t{0}) {
        const json& v = field(name, json::value_t::number_unsigned);
        if (!v.is_number_unsigned()) return 0;
        const auto n = v.get<std::uint64_t>();
        if (n > max) problem(fmt::format("{}\"{}\" is out of range", where_, name));
        return n;
    }
    std::int64_t signed_number(const char* name) {
        const json& v = field(name, json::value_t::number_integer);
        return v.is_number_integer() ? v.get<std::int64_t>() : 0;
    }
    bool flag(const char* name) {
        const json& v = field(name, json::value_t::boolean);
        return v.is_boolean() && v.get<bool>();
    }
    void problem(std::string text) {
        if (!first_) first_ = std::move(text);
    }
    const std::optional<std::string>& first_problem() const { return first_; }

  private:
    static const char* kind_name(json::value_t kind) {
        switch (kind) {
            case json::value_t::string:
                return "a text";
            case json::value_t::boolean:
                return "true or false";
            case json::value_t::object:
                return "an object";
            case json::value_t::array:
                return "a list";
            default:
                return "a whole number";
        }
    }

    const json& o_;
    std::string where_;
    std::optional<std::string> first_;
};

// A nested reader's first problem becomes the outer one's.
void adopt(Reader& outer, const Reader& inner) {
    if (inner.first_problem()) outer.problem(*inner.first_problem());
}

LedgerEnd read_end(Reader& outer, const json& v, const char* name) {
    LedgerEnd end;
    if (!v.is_object()) return end;
    Reader r(v, fmt::format("{}: ", name));
    const std::string kind = r.text("kind");
    if (kind == "disk") {
        LedgerDisk d;
        d.serial = r.optional_text("serial");
        d.size_bytes = r.number("size_bytes");
        d.logical_sector = static_cast<std::uint32_t>(r.number("logical_sector", 65536));
        d.physical_sector = static_cast<std::uint32_t>(r.number("physical_sector", 1u << 20));
        d.table_fingerprint = r.number("table_fingerprint");
        end.disk = d;
    } else if (kind == "file") {
        LedgerFile f;
        f.path = r.text("path");
        f.format = r.text("format");
        f.virtual_size = r.number("virtual_size");
        f.file_bytes = r.number("file_bytes");
        f.modified = r.signed_number("modified");
        end.file = f;
    } else if (!r.first_problem()) {
        r.problem(fmt::format("{}: \"kind\" is neither \"disk\" nor \"file\"", name));
    }
    adopt(outer, r);
    return end;
}

LedgerOptions read_options(Reader& outer, const json& v) {
    LedgerOptions o;
    if (!v.is_object()) return o;
    Reader r(v, "options: ");
    o.from = r.text("from");
    o.to = r.text("to");
    o.format = r.optional_text("format");
    o.compress = r.flag("compress");
    o.exclude = r.text("exclude");
    o.delta = static_cast<std::uint32_t>(r.number("delta", 0xFFFFFFFFu));
    o.delta_hold = r.flag("delta_hold");
    o.verify = r.flag("verify");
    o.read_back = r.flag("read_back");
    o.online_after = r.flag("online_after");
    o.merge_gap = r.number("merge_gap");
    adopt(outer, r);
    return o;
}

std::vector<LedgerChunk> read_chunks(Reader& r, const json& v) {
    std::vector<LedgerChunk> chunks;
    if (!v.is_array()) return chunks;
    chunks.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const json& row = v[i];
        const bool well_formed = row.is_array() && row.size() == 4 &&
                                 std::ranges::all_of(row, [](const json& n) {
                                     return n.is_number_unsigned();
                                 });
        if (!well_formed) {
            r.problem(fmt::format("chunk {} is not four whole numbers", i));
            return {};
        }
        LedgerChunk c{row[0].get<std::uint64_t>(), 0, row[2].get<std::uint64_t>(),
                      row[3].get<std::uint64_t>()};
        const std::uint64_t length = row[1].get<std::uint64_t>();
        if (length == 0 || length > chunk_bytes || c.target_offset > ~std::uint64_t{0} - length) {
            r.problem(fmt::format("chunk {} has an impossible length or place", i));
            return {};
        }
        c.length = static_cast<std::uint32_t>(length);
        chunks.push_back(c);
    }
    return chunks;
}

std::optional<WriterState> read_writer(Reader& outer, const json& v) {
    if (v.is_null() || !v.is_object()) return std::nullopt;
    Reader r(v, "writer: ");
    WriterState state;
    state.file_length = r.number("file_length");
    state.append_at = r.number("append_at");
    if (auto entries = entries_from_text(r.text("entries"))) {
        state.entries = std::move(*entries);
    } else {
        r.problem("writer: \"entries\" is not a list of stored units");
    }
    const json& placed = r.field("placed", json::value_t::array);
    if (placed.is_array()) {
        for (const json& run : placed) {
            if (!run.is_array() || run.size() != 2 || !run[0].is_number_unsigned() ||
                !run[1].is_number_unsigned() || run[1].get<std::uint64_t>() == 0 ||
                run[0].get<std::uint64_t>() > ~std::uint64_t{0} - run[1].get<std::uint64_t>()) {
                r.problem("writer: a run of placed units is not two whole numbers");
                break;
            }
            state.placed.push_back({run[0].get<std::uint64_t>(), run[1].get<std::uint64_t>()});
        }
    }
    adopt(outer, r);
    return state;
}

}  // namespace

std::string ledger_text(const ResumeLedger& l) {
    json chunks = json::array();
    for (const LedgerChunk& c : l.chunks)
        chunks.push_back(json::array({c.target_offset, c.length, c.layout_hash, c.fingerprint}));
    json writer = nullptr;
    if (l.writer) {
        json placed = json::array();
        for (const UnitRun& run : l.writer->placed)
            placed.push_back(json::array({run.first, run.count}));
        writer = {{"file_length", l.writer->file_length},
                  {"placed", placed},
                  {"append_at", l.writer->append_at},
                  {"entries", entries_text(l.writer->entries)}};
    }
    const LedgerOptions& o = l.options;
    json doc = {
        {"schema", schema},
        {"run", l.run},
        {"resumed_from", optional_text(l.resumed_from)},
        {"options",
         {{"from", o.from},
          {"to", o.to},
          {"format", optional_text(o.format)},
          {"compress", o.compress},
          {"exclude", o.exclude},
          {"delta", o.delta},
          {"delta_hold", o.delta_hold},
          {"verify", o.verify},
          {"read_back", o.read_back},
          {"online_after", o.online_after},
          {"merge_gap", o.merge_gap}}},
        {"source", end_json(l.source)},
        {"target", end_json(l.target)},
        {"frontier", l.frontier},
        {"fence", l.fence},
        {"done_bytes", l.done_bytes},
        {"total_bytes", l.total_bytes},
        {"writer", writer},
        {"chunks", chunks},
    };
    return doc.dump(1) + "\n";
}

std::expected<ResumeLedger, std::string> parse_ledger(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::unexpected(std::string("it is not a JSON object"));
    Reader r(doc, "");
    if (r.text("schema") != schema)
        return std::unexpected(
            fmt::format("its \"schema\" is not \"{}\"", schema));
    ResumeLedger l;
    l.run = r.text("run");
    l.resumed_from = r.optional_text("resumed_from");
    l.options = read_options(r, r.field("options", json::value_t::object));
    l.source = read_end(r, r.field("source", json::value_t::object), "source");
    l.target = read_end(r, r.field("target", json::value_t::object), "target");
    l.frontier = r.number("frontier");
    l.fence = r.number("fence");
    l.done_bytes = r.number("done_bytes");
    l.total_bytes = r.number("total_bytes");
    l.writer = read_writer(r, r.field("writer", json::value_t::object, true));
    l.chunks = read_chunks(r, r.field("chunks", json::value_t::array));
    if (!r.first_problem() && l.done_bytes > l.total_bytes)
        r.problem("\"done_bytes\" is more than \"total_bytes\"");
    if (r.first_problem()) return std::unexpected(*r.first_problem());
    return l;
}

std::string ledger_name_for(std::string_view clone_log_name) {
    std::string_view stem = clone_log_name;
    if (stem.ends_with(".log")) stem.remove_suffix(4);
    return std::string(stem) + ".resume";
}

}  // namespace kd
