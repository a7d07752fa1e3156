// The Windows token vault: the token sealed with DPAPI for the current user, in one file of the
// user's local application-data folder.
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <fstream>
#include <iterator>

#include "shell/secrets.h"
#include "shell/win32.h"

namespace quillnet::shell {
namespace {

// Binds a sealed blob to this program: another program of the same user that calls DPAPI without
// it cannot unseal the token by accident.
constexpr char kEntropy[] = "app.quillnet.AccessToken";

DATA_BLOB blobOf(const std::string& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

DATA_BLOB entropy() {
  return DATA_BLOB{static_cast<DWORD>(sizeof kEntropy - 1),
                   reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
}

std::string takeBlob(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}

// True also when the file is there but cannot be looked at.
bool present(const std::filesystem::path& file) {
  if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD code = GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

class DpapiBackend : public SecretBackend {
 public:
  explicit DpapiBackend(std::filesystem::path file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> load() override {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
      if (!present(file_)) return std::optional<std::string>();
      return Error("read secret: cannot open the token file");
    }
    std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error("read secret: cannot read the token file");
    DATA_BLOB input = blobOf(sealed);
    DATA_BLOB salt = entropy();
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &output)) {
      // A damaged or foreign file, or one sealed for another user: never taken as a token.
      return errorf("read secret: the stored token cannot be unsealed ({})",
                    win::systemMessage(GetLastError()));
    }
    return std::optional<std::string>(takeBlob(output));
  }

  Status store(const std::string& secret) override {
    DATA_BLOB input = blobOf(secret);
    DATA_BLOB salt = entropy();
    DATA_BLOB output{};
    if (!CryptProtectData(&input, L"Quillnet access token", &salt, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &output)) {
      return errorf("store secret: {}", win::systemMessage(GetLastError()));
    }
    std::string sealed = takeBlob(output);

    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return errorf("store secret: {}", ec.message());
    // Written beside the old file and moved over it, so a failed write never leaves half a token.
    std::filesystem::path next = file_;
    next += L".new";
    {
      std::ofstream out(next, std::ios::binary | std::ios::trunc);
      out.write(sealed.data(), static_cast<std::streamsize>(sealed.size()));
      out.close();
      if (!out) {
        DeleteFileW(next.c_str());
        return Error("store secret: cannot write the token file");
      }
    }
    if (!MoveFileExW(next.c_str(), file_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DWORD code = GetLastError();
      DeleteFileW(next.c_str());
      return errorf("store secret: {}", win::systemMessage(code));
    }
    return {};
  }

  Status clear() override {
    if (!DeleteFileW(file_.c_str())) {
      DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
        return errorf("clear secret: {}", win::systemMessage(code));
      }
    }
    // A delete that a scanner holding the file defers would let the old account sign in again.
    if (present(file_)) return Error("clear secret: the token is still stored");
    return {};
  }

 private:
  const std::filesystem::path file_;
};

}  // namespace

Result<std::filesystem::path> defaultTokenFile() {
  auto folder = win::appFolder();
  if (!folder) return errorf("token file: {}", folder.error().message());
  return *folder / L"token.bin";
}

std::unique_ptr<SecretBackend> newDpapiBackend(std::filesystem::path file) {
  return std::make_unique<DpapiBackend>(std::move(file));
}

}  // namespace quillnet::shell
