#include "platform/emulated/emulated_wmi.h"

#include <cctype>
#include <optional>

namespace kd::emulated {
namespace {

thread_local int com_initialisations = 0;

Error wbem(std::uint32_t code) { return hresult_error(code); }

// A parsed "SELECT <props> FROM <class> [WHERE <prop> = '<text>']".
struct WqlQuery {
    std::string class_name;
    std::optional<std::pair<std::string, std::string>> where;
};

class WqlReader {
public:
    explicit WqlReader(const std::string& text) : s_(text) {}

    std::optional<WqlQuery> parse() {
        if (!keyword("SELECT")) return std::nullopt;
        // The property list is not needed: every property is returned.
        while (!at_end() && !peek_keyword("FROM")) ++pos_;
        if (!keyword("FROM")) return std::nullopt;
        WqlQuery q;
        q.class_name = word();
        if (q.class_name.empty()) return std::nullopt;
        skip_space();
        if (at_end()) return q;
        if (!keyword("WHERE")) return std::nullopt;
        std::string property = word();
        skip_space();
        if (property.empty() || at_end() || s_[pos_] != '=') return std::nullopt;
        ++pos_;
        auto value = literal();
        skip_space();
        if (!value || !at_end()) return std::nullopt;
        q.where = std::make_pair(property, *value);
        return q;
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    void skip_space() {
        while (!at_end() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool peek_keyword(const char* k) {
        const std::size_t n = std::char_traits<char>::length(k);
        if (pos_ + n > s_.size()) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::toupper(static_cast<unsigned char>(s_[pos_ + i])) != k[i]) return false;
        }
        return pos_ + n == s_.size() || std::isspace(static_cast<unsigned char>(s_[pos_ + n]));
    }
    bool keyword(const char* k) {
        skip_space();
        if (!peek_keyword(k)) return false;
        pos_ += std::char_traits<char>::length(k);
        return true;
    }
    std::string word() {
        skip_space();
        std::string w;
        while (!at_end() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) w += s_[pos_++];
        return w;
    }
    std::optional<std::string> literal() {
        skip_space();
        if (at_end() || (s_[pos_] != '\'' && s_[pos_] != '"')) return std::nullopt;
        const char quote = s_[pos_++];
        std::string v;
        while (!at_end() && s_[pos_] != quote) {
            if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
            v += s_[pos_++];
        }
        if (at_end()) return std::nullopt;
        ++pos_;
        return v;
    }

    const std::string& s_;
    std::size_t pos_ = 0;
};

constexpr const char* cimv2 = "root\\CIMV2";
constexpr const char* shadow_copy_class = "Win32_ShadowCopy";

// "Class.Key=\"value\"" (or 'value'), the value with its escapes undone.
struct ObjectPath {
    std::string class_name;
    std::string key;
    std::string value;
};

std::optional<ObjectPath> parse_object_path(const std::string& path) {
    const auto dot = path.find('.');
    const auto equals = path.find('=', dot == std::string::npos ? 0 : dot);
    if (dot == std::string::npos || equals == std::string::npos || equals + 2 > path.size())
        return std::nullopt;
    ObjectPath p{path.substr(0, dot), path.substr(dot + 1, equals - dot - 1), {}};
    const char quote = path[equals + 1];
    if ((quote != '"' && quote != '\'') || path.back() != quote || path.size() < equals + 3)
        return std::nullopt;
    const std::string inner = path.substr(equals + 2, path.size() - equals - 3);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        p.value += inner[i];
    }
    return p;
}

}  // namespace

EmulatedWmi::EmulatedWmi(std::set<std::string> missing) {
    constexpr const char* encryption = "root\\CIMV2\\Security\\MicrosoftVolumeEncryption";
    const std::pair<const char*, const char*> classes[] = {
        {"root\\CIMV2", "Win32_ShadowCopy"},
        {encryption, "Win32_EncryptableVolume"},
    };
    for (const auto& m : missing) missing_.insert(key(m));
    for (const auto& [ns, class_name] : classes) {
        if (!missing_.contains(key(ns))) namespaces_[key(ns)][key(class_name)];
    }
    encrypted_.insert(key(encryption));
}

bool EmulatedWmi::refuses(const Object& proxy) const {
    return encrypted_.contains(key(proxy.name_space)) &&
           proxy.level < sys::AuthenticationLevel::PacketPrivacy;
}

std::string EmulatedWmi::key(const std::string& s) {
    std::string k;
    for (char c : s) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c == '/' ? '\\' : c)));
    return k;
}

void EmulatedWmi::add_instance(const std::string& name_space, const std::string& class_name,
                               WmiProperties properties) {
    std::lock_guard lock(mutex_);
    if (missing_.contains(key(name_space))) return;
    namespaces_[key(name_space)][key(class_name)].push_back({class_name, std::move(properties)});
}

std::size_t EmulatedWmi::live_objects() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

sys::ComObject EmulatedWmi::hand_out(Object o) {
    std::lock_guard lock(mutex_);
    const sys::ComObject id = next_object_;
    next_object_ += 8;
    objects_.emplace(id, std::move(o));
    return id;
}

Result<void> EmulatedWmi::co_initialize() {
    ++com_initialisations;
    return {};
}

void EmulatedWmi::co_uninitialize() {
    if (com_initialisations > 0) --com_initialisations;
}

Result<sys::ComObject> EmulatedWmi::create_locator() {
    if (com_initialisations == 0) return fail(hresult_error(0x800401F0u));  // CO_E_NOTINITIALIZED
    return hand_out(Object::of(Object::Kind::Locator));
}

Result<sys::ComObject> EmulatedWmi::connect_server(sys::ComObject locator,
                                                   const std::string& name_space) {
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(locator);
        if (it == objects_.end() || it->second.kind != Object::Kind::Locator)
            return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
        if (!namespaces_.contains(key(name_space))) return fail(wbem(sys::WBEM_E_INVALID_NAMESPACE));
    }
    return hand_out(Object::of(Object::Kind::Services, name_space));
}

Result<void> EmulatedWmi::set_proxy_blanket(sys::ComObject proxy, sys::AuthenticationLevel level) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(proxy);
    if (it == objects_.end() ||
        (it->second.kind != Object::Kind::Services && it->second.kind != Object::Kind::Enumerator))
        return fail(hresult_error(0x80070057u));  // E_INVALIDARG
    it->second.level = level;
    return {};
}

Result<sys::ComObject> EmulatedWmi::exec_query(sys::ComObject services, const std::string& wql) {
    auto q = WqlReader(wql).parse();
    if (!q) return fail(wbem(sys::WBEM_E_INVALID_QUERY));
    Object result = Object::of(Object::Kind::Enumerator);
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(services);
        if (it == objects_.end() || it->second.kind != Object::Kind::Services)
            return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
        if (refuses(it->second)) return fail(wbem(sys::WBEM_E_ACCESS_DENIED));
        result.name_space = it->second.name_space;
        auto& classes = namespaces_[key(it->second.name_space)];
        auto cls = classes.find(key(q->class_name));
        if (cls == classes.end()) return fail(wbem(sys::WBEM_E_INVALID_CLASS));
        std::vector<Instance> candidates = cls->second;
        if (shadow_copies_ && is_shadow_copy_class(result.name_space, q->class_name)) {
            std::optional<std::string> id;
            if (q->where && key(q->where->first) == "id") id = q->where->second;
            for (auto& p : shadow_copies_->shadow_copies(id))
                candidates.push_back({shadow_copy_class, std::move(p)});
        }
        for (const Instance& i : candidates) {
            if (q->where) {
                auto p = i.properties.find(q->where->first);
                if (p == i.properties.end() || p->second.type != sys::Variant::Type::Bstr ||
                    p->second.text != q->where->second)
                    continue;
            }
            result.results.push_back(i);
        }
    }
    return hand_out(std::move(result));
}

Result<std::optional<sys::ComObject>> EmulatedWmi::next(sys::ComObject enumerator) {
    Instance instance;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(enumerator);
        if (it == objects_.end() || it->second.kind != Object::Kind::Enumerator)
            return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
        Object& e = it->second;
        if (refuses(e)) return fail(wbem(sys::WBEM_E_ACCESS_DENIED));
        if (e.position >= e.results.size()) return std::optional<sys::ComObject>{};
        instance = e.results[e.position++];
    }
    Object object = Object::of(Object::Kind::Instance);
    object.instance = std::move(instance);
    return std::optional<sys::ComObject>(hand_out(std::move(object)));
}

void EmulatedWmi::serve_shadow_copies(ShadowCopyService* service) {
    std::lock_guard lock(mutex_);
    shadow_copies_ = service;
}

Result<const EmulatedWmi::Object*> EmulatedWmi::services_of(sys::ComObject services) const {
    auto it = objects_.find(services);
    if (it == objects_.end() || it->second.kind != Object::Kind::Services)
        return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
    if (refuses(it->second)) return fail(wbem(sys::WBEM_E_ACCESS_DENIED));
    return &it->second;
}

bool EmulatedWmi::is_shadow_copy_class(const std::string& name_space,
                                       const std::string& class_name) const {
    return key(name_space) == key(cimv2) && key(class_name) == key(shadow_copy_class);
}

Result<std::optional<sys::ComObject>> EmulatedWmi::get_object(sys::ComObject services,
                                                              const std::string& path) {
    Object definition = Object::of(Object::Kind::Class);
    {
        std::lock_guard lock(mutex_);
        auto s = services_of(services);
        if (!s) return fail(s.error());
        auto& classes = namespaces_[key((*s)->name_space)];
        if (!classes.contains(key(path))) return fail(wbem(sys::WBEM_E_NOT_FOUND));
        definition.name_space = (*s)->name_space;
        definition.instance.class_name = path;
    }
    return std::optional<sys::ComObject>(hand_out(std::move(definition)));
}

Result<std::optional<sys::ComObject>> EmulatedWmi::get_method(sys::ComObject class_object,
                                                              const std::string& method) {
    Object parameters = Object::of(Object::Kind::Definition);
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(class_object);
        if (it == objects_.end() || it->second.kind != Object::Kind::Class)
            return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
        // The one method the machine's classes offer: Win32_ShadowCopy.Create(Volume, Context).
        if (!is_shadow_copy_class(it->second.name_space, it->second.instance.class_name) ||
            key(method) != "create")
            return fail(wbem(sys::WBEM_E_NOT_FOUND));
        parameters.instance.class_name = "__PARAMETERS";
        parameters.instance.properties = {
            {"Volume", sys::Variant{sys::Variant::Type::Null, 0, {}}},
            {"Context", sys::Variant{sys::Variant::Type::Null, 0, {}}}};
    }
    return std::optional<sys::ComObject>(hand_out(std::move(parameters)));
}

Result<std::optional<sys::ComObject>> EmulatedWmi::spawn_instance(sys::ComObject definition) {
    Object instance = Object::of(Object::Kind::Instance);
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(definition);
        if (it == objects_.end() ||
            (it->second.kind != Object::Kind::Definition && it->second.kind != Object::Kind::Class))
            return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
        instance.instance = it->second.instance;
    }
    return std::optional<sys::ComObject>(hand_out(std::move(instance)));
}

Result<void> EmulatedWmi::put(sys::ComObject object, const std::string& name,
                              const sys::Variant& value) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end() || it->second.kind != Object::Kind::Instance)
        return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
    auto& props = it->second.instance.properties;
    // An instance of a method's parameters has exactly the parameters' properties.
    if (it->second.instance.class_name == "__PARAMETERS" && !props.contains(name))
        return fail(wbem(sys::WBEM_E_NOT_FOUND));
    props[name] = value;
    return {};
}

Result<std::optional<sys::ComObject>> EmulatedWmi::exec_method(sys::ComObject services,
                                                               const std::string& object_path,
                                                               const std::string& method,
                                                               sys::ComObject in_parameters) {
    ShadowCopyService* service = nullptr;
    WmiProperties in;
    {
        std::lock_guard lock(mutex_);
        auto s = services_of(services);
        if (!s) return fail(s.error());
        if (!is_shadow_copy_class((*s)->name_space, object_path) || key(method) != "create")
            return fail(wbem(sys::WBEM_E_INVALID_CLASS));
        auto it = objects_.find(in_parameters);
        if (it == objects_.end() || it->second.kind != Object::Kind::Instance)
            return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
        in = it->second.instance.properties;
        service = shadow_copies_;
    }
    if (!service) return fail(wbem(sys::WBEM_E_NOT_SUPPORTED));
    auto text = [&](const char* name) {
        auto p = in.find(name);
        return p != in.end() && p->second.type == sys::Variant::Type::Bstr ? p->second.text
                                                                           : std::string{};
    };
    auto created = service->create(text("Volume"), text("Context"));
    if (!created) return fail(created.error());
    Object out = Object::of(Object::Kind::Instance);
    out.instance.class_name = "__PARAMETERS";
    // WMI hands a uint32 out as a 32-bit integer.
    out.instance.properties["ReturnValue"] =
        sys::Variant::of(sys::Variant::Type::I4, static_cast<std::int32_t>(created->return_value));
    out.instance.properties["ShadowID"] = created->shadow_id
                                              ? sys::Variant::bstr(*created->shadow_id)
                                              : sys::Variant{sys::Variant::Type::Null, 0, {}};
    return std::optional<sys::ComObject>(hand_out(std::move(out)));
}

Result<void> EmulatedWmi::delete_instance(sys::ComObject services, const std::string& object_path) {
    ShadowCopyService* service = nullptr;
    auto path = parse_object_path(object_path);
    {
        std::lock_guard lock(mutex_);
        auto s = services_of(services);
        if (!s) return fail(s.error());
        if (!path) return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
        if (!is_shadow_copy_class((*s)->name_space, path->class_name))
            return fail(wbem(sys::WBEM_E_NOT_FOUND));
        if (key(path->key) != "id") return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
        service = shadow_copies_;
    }
    if (!service || !service->remove(path->value)) return fail(wbem(sys::WBEM_E_NOT_FOUND));
    return {};
}

Result<sys::Variant> EmulatedWmi::get(sys::ComObject object, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    if (it == objects_.end() || it->second.kind != Object::Kind::Instance)
        return fail(wbem(sys::WBEM_E_INVALID_PARAMETER));
    const auto& props = it->second.instance.properties;
    auto p = props.find(name);
    if (p == props.end()) return fail(wbem(sys::WBEM_E_NOT_FOUND));
    return p->second;
}

void EmulatedWmi::release(sys::ComObject object) {
    std::lock_guard lock(mutex_);
    objects_.erase(object);
}

}  // namespace kd::emulated
