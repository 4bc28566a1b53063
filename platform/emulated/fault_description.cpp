#include "platform/emulated/fault_description.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace kd::emulated {
namespace {

using nlohmann::json;

// Reads one entry of a fault list, naming it in every complaint.
class Entry {
  public:
    Entry(const json& j, std::string name, const std::filesystem::path& base)
        : j_(j), name_(std::move(name)), base_(base) {}

    Error bad(const std::string& what) const {
        return make_error(0, fmt::format("faults: {}: {}", name_, what));
    }

    Result<void> only(std::initializer_list<const char*> keys) const {
        if (!j_.is_object()) return fail(bad("must be an object"));
        for (const auto& [key, value] : j_.items()) {
            if (std::ranges::find_if(keys, [&](const char* k) { return key == k; }) == keys.end())
                return fail(bad(fmt::format("unknown field \"{}\"", key)));
        }
        return {};
    }

    bool has(const char* key) const { return j_.contains(key); }

    Result<std::uint64_t> number(const char* key, std::uint64_t min = 0,
                                 std::uint64_t max = UINT64_MAX) const {
        const json& v = j_.at(key);
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() < min || v.get<std::uint64_t>() > max)
            return fail(
                bad(fmt::format("\"{}\" must be a whole number from {} to {}", key, min, max)));
        return v.get<std::uint64_t>();
    }

    Result<std::uint32_t> error_code(const char* key) const {
        auto code = number(key, 1, 0xFFFF);
        if (!code)
            return fail(bad(fmt::format("\"{}\" must be a Win32 error code from 1 to 65535", key)));
        return static_cast<std::uint32_t>(*code);
    }

    Result<std::filesystem::path> path(const char* key) const {
        const json& v = j_.at(key);
        if (!v.is_string() || v.get<std::string>().empty())
            return fail(bad(fmt::format("\"{}\" must be a path", key)));
        return fault_path(base_ / v.get<std::string>());
    }

    // "disk": N or "file": path, exactly one.
    Result<FaultTarget> target() const {
        if (has("disk") == has("file")) return fail(bad("needs either a \"disk\" or a \"file\""));
        FaultTarget t;
        if (has("disk")) {
            auto n = number("disk", 0, UINT32_MAX);
            if (!n) return fail(n.error());
            t.disk = static_cast<std::uint32_t>(*n);
        } else {
            auto p = path("file");
            if (!p) return fail(p.error());
            t.file = *p;
        }
        return t;
    }

    // "disk": N, required.
    Result<std::uint32_t> disk() const {
        if (!has("disk")) return fail(bad("needs a \"disk\""));
        auto n = number("disk", 0, UINT32_MAX);
        if (!n) return fail(n.error());
        return static_cast<std::uint32_t>(*n);
    }

    // A required whole number.
    Result<std::uint64_t> required(const char* key, std::uint64_t min = 0,
                                   std::uint64_t max = UINT64_MAX) const {
        if (!has(key)) return fail(bad(fmt::format("needs \"{}\"", key)));
        return number(key, min, max);
    }

    // An optional Win32 error code, else `fallback`.
    Result<std::uint32_t> error_or(const char* key, std::uint32_t fallback) const {
        if (!has(key)) return fallback;
        return error_code(key);
    }

    // "on": "read", "write" or "both"; `fallback` when absent.
    Result<unsigned> kinds(unsigned fallback = ReadTransfer | WriteTransfer) const {
        if (!has("on")) return fallback;
        const json& v = j_.at("on");
        if (v == "read") return ReadTransfer;
        if (v == "write") return WriteTransfer;
        if (v == "both") return ReadTransfer | WriteTransfer;
        return fail(bad("\"on\" must be \"read\", \"write\" or \"both\""));
    }

  private:
    const json& j_;
    std::string name_;
    const std::filesystem::path& base_;
};

template <class T>
using EntryParser = Result<T> (*)(const Entry&);

// Stores a parsed value in its field (ranges were checked by the parse), or passes the error on.
template <class Field, class Value>
Result<void> set(Field& field, Result<Value> parsed) {
    if (!parsed) return fail(parsed.error());
    field = static_cast<Field>(*parsed);
    return {};
}

Result<IoErrorFault> io_error(const Entry& e) {
    if (auto ok = e.only({"disk", "file", "offset", "length", "error", "on", "after", "times"});
        !ok)
        return fail(ok.error());
    IoErrorFault f;
    if (auto ok = set(f.target, e.target()); !ok) return fail(ok.error());
    if (!e.has("offset")) return fail(e.bad("needs an \"offset\""));
    if (auto ok = set(f.offset, e.number("offset")); !ok) return fail(ok.error());
    if (e.has("length")) {
        if (auto ok = set(f.length, e.number("length", 1)); !ok) return fail(ok.error());
    }
    if (e.has("error")) {
        if (auto ok = set(f.error, e.error_code("error")); !ok) return fail(ok.error());
    }
    if (auto ok = set(f.kinds, e.kinds()); !ok) return fail(ok.error());
    if (e.has("after")) {
        if (auto ok = set(f.after, e.number("after", 0, UINT32_MAX)); !ok) return fail(ok.error());
    }
    if (e.has("times")) {
        if (auto ok = set(f.times, e.number("times", 1, UINT32_MAX)); !ok) return fail(ok.error());
    }
    return f;
}

Result<ShortTransferFault> short_transfer(const Entry& e) {
    if (auto ok = e.only({"disk", "file", "max_bytes", "on"}); !ok) return fail(ok.error());
    ShortTransferFault f;
    if (auto ok = set(f.target, e.target()); !ok) return fail(ok.error());
    if (!e.has("max_bytes")) return fail(e.bad("needs \"max_bytes\""));
    if (auto ok = set(f.max_bytes, e.number("max_bytes", 1, UINT32_MAX)); !ok)
        return fail(ok.error());
    if (auto ok = set(f.kinds, e.kinds()); !ok) return fail(ok.error());
    return f;
}

Result<FlushErrorFault> flush_error(const Entry& e) {
    if (auto ok = e.only({"disk", "file", "error", "times"}); !ok) return fail(ok.error());
    FlushErrorFault f;
    if (auto ok = set(f.target, e.target()); !ok) return fail(ok.error());
    if (e.has("error")) {
        if (auto ok = set(f.error, e.error_code("error")); !ok) return fail(ok.error());
    }
    if (e.has("times")) {
        if (auto ok = set(f.times, e.number("times", 1, UINT32_MAX)); !ok) return fail(ok.error());
    }
    return f;
}

Result<FlushStallFault> flush_stall(const Entry& e) {
    if (auto ok = e.only({"disk", "file", "duration_ms", "marker"}); !ok) return fail(ok.error());
    FlushStallFault f;
    if (auto ok = set(f.target, e.target()); !ok) return fail(ok.error());
    if (auto ok = set(f.duration_ms, e.required("duration_ms", 1, 600000)); !ok)
        return fail(ok.error());
    if (!e.has("marker")) return fail(e.bad("needs a \"marker\""));
    if (auto ok = set(f.marker, e.path("marker")); !ok) return fail(ok.error());
    return f;
}

Result<NetworkOutage> network_outage(const Entry& e) {
    if (auto ok = e.only({"path", "error", "start_ms", "at_byte", "duration_ms"}); !ok)
        return fail(ok.error());
    NetworkOutage f;
    if (!e.has("path")) return fail(e.bad("needs a \"path\""));
    if (auto ok = set(f.path, e.path("path")); !ok) return fail(ok.error());
    if (e.has("error")) {
        if (auto ok = set(f.error, e.error_code("error")); !ok) return fail(ok.error());
    }
    if (e.has("start_ms") && e.has("at_byte"))
        return fail(e.bad("begins at \"start_ms\" or at \"at_byte\", not both"));
    if (e.has("start_ms")) {
        if (auto ok = set(f.start_ms, e.number("start_ms", 0, INT64_MAX / 1000)); !ok)
            return fail(ok.error());
    }
    if (e.has("at_byte")) {
        if (auto ok = set(f.at_byte, e.number("at_byte")); !ok) return fail(ok.error());
    }
    if (!e.has("duration_ms")) return fail(e.bad("needs a \"duration_ms\""));
    if (auto ok = set(f.duration_ms, e.number("duration_ms", 0, INT64_MAX / 1000)); !ok)
        return fail(ok.error());
    return f;
}

Result<DroppedWriteFault> dropped_write(const Entry& e) {
    if (auto ok = e.only({"disk", "file", "offset", "length", "times"}); !ok)
        return fail(ok.error());
    DroppedWriteFault f;
    if (auto ok = set(f.target, e.target()); !ok) return fail(ok.error());
    if (auto ok = set(f.offset, e.required("offset")); !ok) return fail(ok.error());
    if (e.has("length")) {
        if (auto ok = set(f.length, e.number("length", 1)); !ok) return fail(ok.error());
    }
    if (e.has("times")) {
        if (auto ok = set(f.times, e.number("times", 1, UINT32_MAX)); !ok) return fail(ok.error());
    }
    return f;
}

Result<ComesOnlineFault> comes_online(const Entry& e) {
    if (auto ok = e.only({"disk", "at_byte"}); !ok) return fail(ok.error());
    auto disk = e.disk();
    if (!disk) return fail(disk.error());
    auto at = e.required("at_byte");
    if (!at) return fail(at.error());
    return ComesOnlineFault{*disk, *at};
}

Result<ChangingReadFault> changing_read(const Entry& e) {
    if (auto ok = e.only({"disk", "offset", "length", "after_reads"}); !ok) return fail(ok.error());
    ChangingReadFault f;
    if (auto ok = set(f.disk, e.disk()); !ok) return fail(ok.error());
    if (auto ok = set(f.offset, e.required("offset")); !ok) return fail(ok.error());
    if (e.has("length")) {
        if (auto ok = set(f.length, e.number("length", 1)); !ok) return fail(ok.error());
    }
    if (auto ok = set(f.after_reads, e.required("after_reads", 1, UINT32_MAX)); !ok)
        return fail(ok.error());
    return f;
}

Result<DiskFullFault> disk_full(const Entry& e) {
    if (auto ok = e.only({"disk", "file", "at_byte", "error"}); !ok) return fail(ok.error());
    DiskFullFault f;
    if (auto ok = set(f.target, e.target()); !ok) return fail(ok.error());
    if (auto ok = set(f.at_byte, e.required("at_byte")); !ok) return fail(ok.error());
    if (auto ok = set(f.error, e.error_or("error", win32::ERROR_DISK_FULL)); !ok)
        return fail(ok.error());
    return f;
}

Result<OpenErrorFault> open_error(const Entry& e) {
    if (auto ok = e.only({"path", "error", "on"}); !ok) return fail(ok.error());
    OpenErrorFault f;
    if (!e.has("path")) return fail(e.bad("needs a \"path\""));
    if (auto ok = set(f.path, e.path("path")); !ok) return fail(ok.error());
    if (auto ok = set(f.error, e.error_or("error", win32::ERROR_ACCESS_DENIED)); !ok)
        return fail(ok.error());
    if (auto ok = set(f.kinds, e.kinds(WriteTransfer)); !ok) return fail(ok.error());
    return f;
}

Result<DiskRemovalFault> disk_removal(const Entry& e) {
    if (auto ok = e.only({"disk", "at_byte", "error"}); !ok) return fail(ok.error());
    DiskRemovalFault f;
    if (auto ok = set(f.disk, e.disk()); !ok) return fail(ok.error());
    if (auto ok = set(f.at_byte, e.required("at_byte")); !ok) return fail(ok.error());
    if (auto ok = set(f.error, e.error_or("error", win32::ERROR_DEVICE_NOT_CONNECTED)); !ok)
        return fail(ok.error());
    return f;
}

Result<CtrlCFault> ctrl_c(const Entry& e) {
    if (auto ok = e.only({"after_transfers", "min_bytes", "on"}); !ok) return fail(ok.error());
    CtrlCFault f;
    if (auto ok = set(f.after_transfers, e.required("after_transfers", 1, UINT32_MAX)); !ok)
        return fail(ok.error());
    if (e.has("min_bytes")) {
        if (auto ok = set(f.min_bytes, e.number("min_bytes", 1)); !ok) return fail(ok.error());
    }
    if (auto ok = set(f.kinds, e.kinds()); !ok) return fail(ok.error());
    return f;
}

template <class T>
Result<void> list(const json& faults, const char* key, const std::filesystem::path& base,
                  EntryParser<T> parse, std::vector<T>& out) {
    if (!faults.contains(key)) return {};
    const json& entries = faults.at(key);
    if (!entries.is_array())
        return fail(make_error(0, fmt::format("faults: \"{}\" must be a list", key)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto f = parse(Entry(entries[i], fmt::format("\"{}\" entry {}", key, i + 1), base));
        if (!f) return fail(f.error());
        out.push_back(std::move(*f));
    }
    return {};
}

}  // namespace

std::filesystem::path fault_path(const std::filesystem::path& native) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(native, ec);
    return (ec ? native : absolute).lexically_normal();
}

Result<FaultDescription> parse_faults(const json& faults, const std::filesystem::path& base) {
    if (!faults.is_object()) return fail(make_error(0, "\"faults\" must be an object"));
    static const std::set<std::string> known = {
        "io_errors",      "short_transfers", "network_outages", "flush_errors",
        "dropped_writes", "comes_online",    "changing_reads",  "ctrl_c",
        "disk_full",      "open_errors",     "disk_removals",   "flush_stalls"};
    for (const auto& [key, value] : faults.items()) {
        if (!known.contains(key))
            return fail(make_error(0, fmt::format("faults: unknown field \"{}\"", key)));
    }
    FaultDescription d;
    for (Result<void> ok :
         {list(faults, "io_errors", base, &io_error, d.io_errors),
          list(faults, "short_transfers", base, &short_transfer, d.short_transfers),
          list(faults, "network_outages", base, &network_outage, d.network_outages),
          list(faults, "flush_errors", base, &flush_error, d.flush_errors),
          list(faults, "dropped_writes", base, &dropped_write, d.dropped_writes),
          list(faults, "comes_online", base, &comes_online, d.comes_online),
          list(faults, "changing_reads", base, &changing_read, d.changing_reads),
          list(faults, "disk_full", base, &disk_full, d.disk_full),
          list(faults, "open_errors", base, &open_error, d.open_errors),
          list(faults, "disk_removals", base, &disk_removal, d.disk_removals),
          list(faults, "flush_stalls", base, &flush_stall, d.flush_stalls)}) {
        if (!ok) return fail(ok.error());
    }
    if (faults.contains("ctrl_c")) {
        auto f = ctrl_c(Entry(faults.at("ctrl_c"), "\"ctrl_c\"", base));
        if (!f) return fail(f.error());
        d.ctrl_c = *f;
    }
    return d;
}

Result<double> parse_time_scale(const json& value) {
    if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1)
        return fail(make_error(0, "\"time_scale\" must be a number from 0 to 1"));
    return value.get<double>();
}

}  // namespace kd::emulated
