// Helpers for the tests of module loading, registration and the XPCOM-style runtime: a registry store of
// the test's own, child processes, the built module opened with dlopen, and a component manager that
// records what modules register with it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "com/SimpleObject.h"
#include "kap/CKapUnknown.h"
#include "kap/KapComPtr.h"
#include "support/FoundationTestSupport.h"
#include "support/ScopedRegistry.h"
#include "xpcom/nsModule.h"

namespace testsupport {

// The type library as the build ships it, beside the module.
inline std::string ShippedTypeLibrary() {
    return (std::filesystem::path(LX_MODULE_PATH).parent_path() / "LXCommunicationManager.idl").string();
}

inline std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

struct ProcessResult {
    int exitCode;        // -1 when the process did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs a program to its end in a child process, which inherits the environment.
inline ProcessResult RunProcess(const std::vector<std::string>& arguments) {
    std::string command;
    for (const std::string& argument : arguments) {
        command += " '";
        for (const char c : argument) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    command += " 2>&1";
    ProcessResult result{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// True while a library at `path` is loaded in this process.
inline bool IsLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// The component module opened with dlopen for a scope, with its exports typed.
class LoadedModule {
public:
    explicit LoadedModule(const std::string& path = LX_MODULE_PATH)
        : m_path(path), m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedModule() { Close(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool IsOpen() const { return m_handle != nullptr; }
    void Close() {
        if (m_handle) dlclose(m_handle);
        m_handle = nullptr;
    }
    const std::string& Path() const { return m_path; }

    template <class Function>
    Function* Export(const char* name) const {
        return reinterpret_cast<Function*>(dlsym(m_handle, name));
    }
    HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) const {
        return Export<HRESULT(REFCLSID, REFIID, void**)>("DllGetClassObject")(clsid, iid, object);
    }
    HRESULT DllCanUnloadNow() const { return Export<HRESULT()>("DllCanUnloadNow")(); }
    HRESULT DllRegisterServer() const { return Export<HRESULT()>("DllRegisterServer")(); }
    HRESULT DllUnregisterServer() const { return Export<HRESULT()>("DllUnregisterServer")(); }
    const char* ID2MessageString(std::int32_t id) const {
        return Export<const char*(std::int32_t)>("ID2MessageString")(id);
    }
    nsresult NSGetModule(nsIComponentManager* manager, nsIFile* location, nsIModule** result) const {
        return Export<nsresult(nsIComponentManager*, nsIFile*, nsIModule**)>("NSGetModule")(manager, location, result);
    }

private:
    std::string m_path;
    void* m_handle;
};

// A component manager that only records the factories registered with it.
class RecordingComponentManager final : public SimpleObject<RecordingComponentManager, nsIComponentManager> {
public:
    struct Registration {
        nsCID cid;
        std::string className;
        std::string contractId;
        KapComPtr<nsIFactory> factory;
    };
    static bool Answers(REFIID iid) { return iid == IID_nsIComponentManager; }
    void* Face(REFIID) { return static_cast<nsIComponentManager*>(this); }

    nsresult GetClassObject(REFNSIID, REFNSIID, void**) override { return E_NOTIMPL; }
    nsresult GetClassObjectByContractID(const char*, REFNSIID, void**) override { return E_NOTIMPL; }
    nsresult CreateInstance(REFNSIID, nsISupports*, REFNSIID, void**) override { return E_NOTIMPL; }
    nsresult CreateInstanceByContractID(const char*, nsISupports*, REFNSIID, void**) override { return E_NOTIMPL; }
    nsresult RegisterFactory(REFNSIID cid, const char* className, const char* contractId,
                             nsIFactory* factory) override {
        registrations.push_back(
            {cid, className ? className : "", contractId ? contractId : "", KapComPtr<nsIFactory>(factory)});
        return NS_OK;
    }
    nsresult UnregisterFactory(REFNSIID, nsIFactory*) override { return E_NOTIMPL; }
    nsresult RegisterModuleFile(nsIFile*) override { return E_NOTIMPL; }

    std::vector<Registration> registrations;

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~RecordingComponentManager() = default;
};

}  // namespace testsupport
