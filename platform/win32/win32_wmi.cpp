#include "platform/win32/win32_wmi.h"

#include <mutex>

#include "platform/win32/utf.h"
#include "platform/win32/win32_host.h"
#include "platform/win32/windows_api.h"

#include <oleauto.h>
#include <wbemidl.h>

namespace kd::win32 {
namespace {

// A BSTR for the length of one call.
class Bstr {
public:
    explicit Bstr(const std::string& utf8) : b_(::SysAllocString(widen(utf8).c_str())) {}
    ~Bstr() { ::SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return b_; }

private:
    BSTR b_;
};

// The failure of a COM call: its HRESULT with the error-info object's description, or the
// system's text for the code.
Error com_error(HRESULT hr) {
    Error e = hresult_error(static_cast<std::uint32_t>(hr));
    IErrorInfo* info = nullptr;
    if (::GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description) {
            std::string text = narrow(description);
            while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
            if (!text.empty()) e.text = text;
            ::SysFreeString(description);
        }
        info->Release();
    }
    return e;
}

template <class T>
T* as(sys::ComObject o) {
    return reinterpret_cast<T*>(o);
}

template <class T>
sys::ComObject object_of(T* p) {
    return reinterpret_cast<sys::ComObject>(p);
}

template <class T>
std::optional<sys::ComObject> maybe(T* p) {
    if (!p) return std::nullopt;
    return object_of(p);
}

}  // namespace

Result<void> Win32Wmi::co_initialize() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return fail(com_error(hr));
    // A WMI client sets the process's COM security once, before its first proxy: default
    // authentication, impersonation for the provider. RPC_E_TOO_LATE means the process (or a
    // host that loaded it) set it already, which is as good.
    static std::once_flag security;
    static HRESULT security_hr = S_OK;
    std::call_once(security, [] {
        security_hr = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr,
                                             RPC_C_AUTHN_LEVEL_DEFAULT,
                                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE,
                                             nullptr);
    });
    if (FAILED(security_hr) && security_hr != RPC_E_TOO_LATE) {
        ::CoUninitialize();
        return fail(com_error(security_hr));
    }
    return {};
}

void Win32Wmi::co_uninitialize() { ::CoUninitialize(); }

Result<sys::ComObject> Win32Wmi::create_locator() {
    IWbemLocator* locator = nullptr;
    const HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IWbemLocator, reinterpret_cast<void**>(&locator));
    if (FAILED(hr)) return fail(com_error(hr));
    if (!locator) return fail(Error{0, {}});
    return object_of(locator);
}

Result<sys::ComObject> Win32Wmi::connect_server(sys::ComObject locator, const std::string& name_space) {
    IWbemServices* services = nullptr;
    const HRESULT hr = as<IWbemLocator>(locator)->ConnectServer(Bstr(name_space), nullptr, nullptr,
                                                                 nullptr, 0, nullptr, nullptr, &services);
    if (FAILED(hr)) return fail(com_error(hr));
    if (!services) return fail(Error{0, {}});
    return object_of(services);
}

Result<void> Win32Wmi::set_proxy_blanket(sys::ComObject proxy, sys::AuthenticationLevel level) {
    const HRESULT hr = ::CoSetProxyBlanket(as<IUnknown>(proxy), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE,
                                           nullptr, static_cast<DWORD>(level),
                                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) return fail(com_error(hr));
    return {};
}

Result<sys::ComObject> Win32Wmi::exec_query(sys::ComObject services, const std::string& wql) {
    IEnumWbemClassObject* enumerator = nullptr;
    const HRESULT hr = as<IWbemServices>(services)->ExecQuery(
        Bstr("WQL"), Bstr(wql), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
        &enumerator);
    if (FAILED(hr)) return fail(com_error(hr));
    if (!enumerator) return fail(Error{0, {}});
    return object_of(enumerator);
}

Result<std::optional<sys::ComObject>> Win32Wmi::next(sys::ComObject enumerator) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    const HRESULT hr = as<IEnumWbemClassObject>(enumerator)->Next(
        static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
    if (FAILED(hr)) return fail(com_error(hr));
    if (returned == 0) return std::optional<sys::ComObject>{};
    return maybe(object);
}

Result<std::optional<sys::ComObject>> Win32Wmi::get_object(sys::ComObject services, const std::string& path) {
    IWbemClassObject* object = nullptr;
    const HRESULT hr = as<IWbemServices>(services)->GetObject(Bstr(path), 0, nullptr, &object, nullptr);
    if (FAILED(hr)) return fail(com_error(hr));
    return maybe(object);
}

Result<std::optional<sys::ComObject>> Win32Wmi::get_method(sys::ComObject class_object,
                                                           const std::string& method) {
    IWbemClassObject* in = nullptr;
    const HRESULT hr =
        as<IWbemClassObject>(class_object)->GetMethod(widen(method).c_str(), 0, &in, nullptr);
    if (FAILED(hr)) return fail(com_error(hr));
    return maybe(in);
}

Result<std::optional<sys::ComObject>> Win32Wmi::spawn_instance(sys::ComObject definition) {
    IWbemClassObject* instance = nullptr;
    const HRESULT hr = as<IWbemClassObject>(definition)->SpawnInstance(0, &instance);
    if (FAILED(hr)) return fail(com_error(hr));
    return maybe(instance);
}

Result<void> Win32Wmi::put(sys::ComObject object, const std::string& name, const sys::Variant& value) {
    VARIANT v;
    ::VariantInit(&v);
    using T = sys::Variant::Type;
    switch (value.type) {
        case T::Bstr:
            v.vt = VT_BSTR;
            v.bstrVal = ::SysAllocString(widen(value.text).c_str());
            break;
        case T::I4:
            v.vt = VT_I4;
            v.lVal = static_cast<LONG>(value.number);
            break;
        case T::UI4:
            v.vt = VT_UI4;
            v.ulVal = static_cast<ULONG>(value.number);
            break;
        case T::Bool:
            v.vt = VT_BOOL;
            v.boolVal = value.number ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case T::Null: v.vt = VT_NULL; break;
        default: break;
    }
    const HRESULT hr = as<IWbemClassObject>(object)->Put(widen(name).c_str(), 0, &v, 0);
    ::VariantClear(&v);
    if (FAILED(hr)) return fail(com_error(hr));
    return {};
}

Result<std::optional<sys::ComObject>> Win32Wmi::exec_method(sys::ComObject services,
                                                            const std::string& object_path,
                                                            const std::string& method,
                                                            sys::ComObject in_parameters) {
    IWbemClassObject* out = nullptr;
    const HRESULT hr = as<IWbemServices>(services)->ExecMethod(
        Bstr(object_path), Bstr(method), 0, nullptr, as<IWbemClassObject>(in_parameters), &out, nullptr);
    if (FAILED(hr)) return fail(com_error(hr));
    return maybe(out);
}

Result<void> Win32Wmi::delete_instance(sys::ComObject services, const std::string& object_path) {
    const HRESULT hr = as<IWbemServices>(services)->DeleteInstance(Bstr(object_path), 0, nullptr, nullptr);
    if (FAILED(hr)) return fail(com_error(hr));
    return {};
}

Result<sys::Variant> Win32Wmi::get(sys::ComObject object, const std::string& name) {
    VARIANT v;
    ::VariantInit(&v);
    const HRESULT hr = as<IWbemClassObject>(object)->Get(widen(name).c_str(), 0, &v, nullptr, nullptr);
    if (FAILED(hr)) return fail(com_error(hr));
    using T = sys::Variant::Type;
    sys::Variant out;
    switch (v.vt) {
        case VT_EMPTY: out.type = T::Empty; break;
        case VT_NULL: out.type = T::Null; break;
        case VT_I2: out = sys::Variant::of(T::I2, v.iVal); break;
        case VT_I4: out = sys::Variant::of(T::I4, v.lVal); break;
        case VT_UI1: out = sys::Variant::of(T::UI1, v.bVal); break;
        case VT_UI2: out = sys::Variant::of(T::UI2, v.uiVal); break;
        case VT_UI4: out = sys::Variant::of(T::UI4, v.ulVal); break;
        case VT_BOOL: out = sys::Variant::of(T::Bool, v.boolVal ? 1 : 0); break;
        case VT_BSTR: out = sys::Variant::bstr(v.bstrVal ? narrow(v.bstrVal) : std::string{}); break;
        default: out.type = T::Other; break;
    }
    ::VariantClear(&v);
    return out;
}

void Win32Wmi::release(sys::ComObject object) {
    if (object) as<IUnknown>(object)->Release();
}

}  // namespace kd::win32

namespace kd::win32 {

sys::Wmi& Win32Host::wmi() {
    static Win32Wmi* instance = new Win32Wmi;  // stateless; lives for the process
    return *instance;
}

}  // namespace kd::win32
