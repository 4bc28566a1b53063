// The emulated machine's WMI: namespaces holding classes and their instances, a small WQL
// evaluator (SELECT ... FROM class [WHERE property = 'text']) and the WBEM calls over them. The
// BitLocker namespace requires encryption, as on Windows: a services or enumerator proxy whose
// blanket is below packet privacy is refused with WBEM_E_ACCESS_DENIED.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/wmi.h"

namespace kd::emulated {

using WmiProperties = std::map<std::string, sys::Variant>;

// What answers for Win32_ShadowCopy in root\CIMV2: the machine's shadow copies.
class ShadowCopyService {
  public:
    virtual ~ShadowCopyService() = default;
    struct Created {
        std::uint32_t return_value = 0;
        std::optional<std::string> shadow_id;  // "{GUID}" when one was made
    };
    // Win32_ShadowCopy.Create; an error is the HRESULT ExecMethod fails with.
    virtual Result<Created> create(const std::string& volume, const std::string& context) = 0;
    // The instances (ID, DeviceObject, VolumeName), or only the one with this ID.
    virtual std::vector<WmiProperties> shadow_copies(const std::optional<std::string>& id) = 0;
    // Deletes one; false when there is none with this ID.
    virtual bool remove(const std::string& id) = 0;
};

class EmulatedWmi : public sys::Wmi {
public:
  // The namespaces every machine has, with their classes (Win32_ShadowCopy,
  // Win32_EncryptableVolume) and no instances; `missing` names those this machine lacks.
  explicit EmulatedWmi(std::set<std::string> missing = {});

  // Adds an instance of a class to a namespace (creating both as needed); nothing when the
  // machine lacks the namespace.
  void add_instance(const std::string& name_space, const std::string& class_name,
                    WmiProperties properties);
  // Win32_ShadowCopy's instances, Create and deletion come from `service` (none: the class
  // has no provider and Create fails with WBEM_E_NOT_SUPPORTED).
  void serve_shadow_copies(ShadowCopyService* service);
  // Objects handed out and not yet released (for tests of the client's ownership).
  std::size_t live_objects() const;

  Result<void> co_initialize() override;
  void co_uninitialize() override;
  Result<sys::ComObject> create_locator() override;
  Result<sys::ComObject> connect_server(sys::ComObject locator,
                                        const std::string& name_space) override;
  Result<void> set_proxy_blanket(sys::ComObject proxy, sys::AuthenticationLevel level) override;
  Result<sys::ComObject> exec_query(sys::ComObject services, const std::string& wql) override;
  Result<std::optional<sys::ComObject>> next(sys::ComObject enumerator) override;
  Result<std::optional<sys::ComObject>> get_object(sys::ComObject services,
                                                   const std::string& path) override;
  Result<std::optional<sys::ComObject>> get_method(sys::ComObject class_object,
                                                   const std::string& method) override;
  Result<std::optional<sys::ComObject>> spawn_instance(sys::ComObject definition) override;
  Result<void> put(sys::ComObject object, const std::string& name,
                   const sys::Variant& value) override;
  Result<std::optional<sys::ComObject>> exec_method(sys::ComObject services,
                                                    const std::string& object_path,
                                                    const std::string& method,
                                                    sys::ComObject in_parameters) override;
  Result<void> delete_instance(sys::ComObject services, const std::string& object_path) override;
  Result<sys::Variant> get(sys::ComObject object, const std::string& name) override;
  void release(sys::ComObject object) override;

private:
    struct Instance {
        std::string class_name;
        WmiProperties properties;
    };
    struct Object {
        // A Class is a class definition (GetObject); an Instance is also what a method's
        // in-parameters definition (a "__PARAMETERS" class) spawns.
        enum class Kind { Locator, Services, Enumerator, Class, Definition, Instance } kind;
        std::string name_space;  // Services, Enumerator
        // Services, Enumerator: what the proxy's blanket asks for; the process default until set.
        sys::AuthenticationLevel level = sys::AuthenticationLevel::Connect;
        std::vector<Instance> results;   // Enumerator
        std::size_t position = 0;        // Enumerator
        Instance instance;               // Instance

        static Object of(Kind kind, std::string name_space = {}) {
            Object o;
            o.kind = kind;
            o.name_space = std::move(name_space);
            return o;
        }
    };

    static std::string key(const std::string& s);  // case-insensitive names
    bool refuses(const Object& proxy) const;
    // The services object behind a handle, checked as every services call checks it.
    Result<const Object*> services_of(sys::ComObject services) const;  // with mutex_ held
    bool is_shadow_copy_class(const std::string& name_space, const std::string& class_name) const;
    sys::ComObject hand_out(Object o);

    mutable std::mutex mutex_;
    std::set<std::string> missing_;
    std::set<std::string> encrypted_;  // namespaces that require packet privacy
    // namespace -> class -> instances
    std::map<std::string, std::map<std::string, std::vector<Instance>>> namespaces_;
    std::map<sys::ComObject, Object> objects_;
    ShadowCopyService* shadow_copies_ = nullptr;
    sys::ComObject next_object_ = 0x1000;
};

}  // namespace kd::emulated
