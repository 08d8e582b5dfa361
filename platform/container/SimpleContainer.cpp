#include "container/SimpleContainer.h"

#include <new>

#include "com/SimpleObject.h"
#include "kap/KapBSTR.h"
#include "kap/KapComPtr.h"
#include "kap/KapGuard.h"

std::array<std::string, 4> SplitPosixPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // Without a slash the folder is empty and the whole path is the file; a path that ends in a
    // slash gives an empty name and extension.
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view file = path.substr(nameStart);
    // Leading dots belong to the name: ".profile" and ".." have no extension.
    const std::size_t firstOther = file.find_first_not_of('.');
    std::size_t dot = file.rfind('.');
    // The last dot starts the extension unless it is a leading one. In "a.tar.gz" the dot at 5
    // counts, giving "a.tar" and ".gz"; in ".profile" firstOther is 1 and the dot is at 0, so
    // there is no extension.
    if (firstOther == std::string_view::npos || dot < firstOther) dot = std::string_view::npos;
    const std::string_view name = dot == std::string_view::npos ? file : file.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : file.substr(dot);
    return {std::string(), std::string(path.substr(0, nameStart)), std::string(name), std::string(extension)};
}

std::string MakePosixPath(std::string_view root, std::string_view folder, std::string_view name,
                          std::string_view extension) {
    std::string path;
    path.reserve(root.size() + folder.size() + name.size() + extension.size() + 2);
    path += root;
    path += folder;
    // An empty folder gets no slash, or a relative name such as "run" would become the absolute
    // path "/run".
    if (!folder.empty() && folder.back() != '/') path += '/';
    path += name;
    if (!extension.empty()) {
        if (extension.front() != '.') path += '.';
        path += extension;
    }
    return path;
}

namespace {

HRESULT CopyOut(const std::string& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = KapBSTR(text).Copy();
    return S_OK;
}

class PosixDiskManager final : public SimpleObject<PosixDiskManager, ILXDiskManager> {
public:
    static bool Answers(REFIID iid) { return iid == IID_ILXDiskManager; }
    void* Face(REFIID) { return static_cast<ILXDiskManager*>(this); }

    HRESULT SplitPath(BSTR path, BSTR* root, BSTR* folder, BSTR* name, BSTR* extension) override {
        return KapGuard(GUID_NULL, IID_ILXDiskManager, [&] {
            if (!root || !folder || !name || !extension) return E_POINTER;
            const auto parts = SplitPosixPath(KapBSTR::FromBStr(path).ToString());
            *root = *folder = *name = *extension = nullptr;
            KapBSTR results[4] = {KapBSTR(parts[0]), KapBSTR(parts[1]), KapBSTR(parts[2]), KapBSTR(parts[3])};
            // The four copies are made before an out parameter receives one, so the caller gets
            // either all the parts or four nulls. The first copy can stay outside the try because
            // nothing needs freeing if it fails.
            BSTR copies[4] = {results[0].Copy(), nullptr, nullptr, nullptr};
            try {
                for (int i = 1; i < 4; ++i) copies[i] = results[i].Copy();
            } catch (...) {
                for (BSTR copy : copies) SysFreeString(copy);
                throw;
            }
            *root = copies[0];
            *folder = copies[1];
            *name = copies[2];
            *extension = copies[3];
            return S_OK;
        });
    }

    HRESULT MakePath(BSTR root, BSTR folder, BSTR name, BSTR extension, BSTR* path) override {
        return KapGuard(GUID_NULL, IID_ILXDiskManager, [&] {
            if (!path) return E_POINTER;
            *path = nullptr;
            return CopyOut(MakePosixPath(KapBSTR::FromBStr(root).ToString(), KapBSTR::FromBStr(folder).ToString(),
                                         KapBSTR::FromBStr(name).ToString(), KapBSTR::FromBStr(extension).ToString()),
                           path);
        });
    }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~PosixDiskManager() = default;
};

class SimpleProject final : public SimpleObject<SimpleProject, ILXProject> {
public:
    explicit SimpleProject(std::string_view path) : m_path(path) {}
    static bool Answers(REFIID iid) { return iid == IID_ILXProject; }
    void* Face(REFIID) { return static_cast<ILXProject*>(this); }

    HRESULT GetProjectPath(BSTR* path) override {
        return KapGuard(GUID_NULL, IID_ILXProject, [&] {
            if (!path) return E_POINTER;
            *path = nullptr;
            return CopyOut(m_path, path);
        });
    }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~SimpleProject() = default;

    std::string m_path;
};

class SimpleRoot final : public SimpleObject<SimpleRoot, ILXContainerRootServer>, public ILXContainerRootConsumed {
public:
    SimpleRoot(ILXProject* project, ILXDiskManager* diskManager) : m_project(project), m_diskManager(diskManager) {}
    static bool Answers(REFIID iid) {
        return iid == IID_ILXContainerRoot || iid == IID_ILXContainerRootServer || iid == IID_ILXContainerRootConsumed;
    }
    void* Face(REFIID iid) {
        // The two interface bases lie at different addresses in the object, so the cast must match
        // the iid before the pointer becomes a void*.
        if (iid == IID_ILXContainerRootConsumed) return static_cast<ILXContainerRootConsumed*>(this);
        return static_cast<ILXContainerRootServer*>(this);
    }
    // One identity for both faces.
    HRESULT QueryInterface(REFIID iid, void** object) override { return SimpleObject::QueryInterface(iid, object); }
    // Overrides the declarations of both bases, so references taken through either face go into
    // one count.
    ULONG AddRef() override { return SimpleObject::AddRef(); }
    ULONG Release() override { return SimpleObject::Release(); }

    HRESULT GetProject(ILXProject** project) override { return Hand(m_project.Get(), project); }
    HRESULT GetDiskManager(ILXDiskManager** diskManager) override { return Hand(m_diskManager.Get(), diskManager); }

private:
    // Counted: its last Release destroys it, nothing else.
    friend SimpleObject;
    ~SimpleRoot() = default;

    // A service that was not given is no error: the caller gets S_OK with a null pointer and must
    // test the pointer itself.
    template <class T>
    static HRESULT Hand(T* service, T** out) {
        if (!out) return E_POINTER;
        *out = service;
        if (service) service->AddRef();
        return S_OK;
    }
    KapComPtr<ILXProject> m_project;
    KapComPtr<ILXDiskManager> m_diskManager;
};

// The nothrow form covers only the object's own memory. A constructor that allocates can still
// throw, as SimpleProject's does when it copies the path, which is why LXCreateSimpleProject calls
// this inside KapGuard.
template <class T, class Itf, class... Args>
HRESULT Make(Itf** out, Args&&... args) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) T(std::forward<Args>(args)...);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT LXCreatePosixDiskManager(ILXDiskManager** diskManager) { return Make<PosixDiskManager>(diskManager); }

HRESULT LXCreateSimpleProject(std::string_view projectPath, ILXProject** project) {
    return KapGuard([&] { return Make<SimpleProject>(project, projectPath); });
}

HRESULT LXCreateSimpleContainerRoot(ILXProject* project, ILXDiskManager* diskManager, ILXContainerRootServer** root) {
    return Make<SimpleRoot>(root, project, diskManager);
}

HRESULT LXCreateSimpleContainerRoot(std::string_view projectPath, ILXContainerRootServer** root) {
    if (!root) return E_POINTER;
    *root = nullptr;
    KapComPtr<ILXProject> project;
    KapComPtr<ILXDiskManager> diskManager;
    HRESULT hr = LXCreateSimpleProject(projectPath, project.Out());
    if (hr == S_OK) hr = LXCreatePosixDiskManager(diskManager.Out());
    // Only this last step can set `root`, so it stays null if an earlier one fails. The local
    // pointers release their references on return, and the root lives on with its own.
    if (hr == S_OK) hr = LXCreateSimpleContainerRoot(project.Get(), diskManager.Get(), root);
    return hr;
}
