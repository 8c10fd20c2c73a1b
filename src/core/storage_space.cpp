/*
 * Keeps one process-wide record of whether the data disk is full, and builds the errors shown when
 * a write fails for lack of space or permission. Failures are recognised by the system error code
 * found in an Error's chain. note_out_of_space and note_room_again switch the record on and off,
 * and current() hands out a copy of it. The generation number goes up at each switch, so a reader
 * can tell that something changed.
 */
#include "core/storage_space.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace korvanel::storage_space {
namespace {

// The mutex guards both the folder and the state; the functions below take it themselves, so none
// of those may be called while holding it.
struct Shared {
    std::mutex mutex;
    std::filesystem::path data_folder;
    State state;
};

Shared& shared() {
    // Never destroyed: a writer thread may still report while statics go.
    static auto* s = new Shared;
    return *s;
}

// Read without the mutex on every write: nothing to do while it is false.
std::atomic<bool> g_full{false};

// An error without a system code compares unequal, so it does not count as a quota.
bool is_quota(const Error& error) {
    return error.find_in_chain([](const Error& e) { return e.os_code() == EDQUOT; }) != nullptr;
}

}  // namespace

bool is_out_of_space_code(int os_error) { return os_error == ENOSPC || os_error == EDQUOT; }

bool is_out_of_space(const Error& error) {
    return error.find_in_chain([](const Error& e) {
        auto code = e.os_code();
        return code && is_out_of_space_code(*code);
    }) != nullptr;
}

bool is_write_refused_code(int os_error) { return os_error == EROFS || os_error == EACCES || os_error == EPERM; }

bool is_write_refused(const Error& error) {
    return error.find_in_chain([](const Error& e) {
        auto code = e.os_code();
        return code && is_write_refused_code(*code);
    }) != nullptr;
}

Error folder_read_only_error(const std::filesystem::path& folder, Error cause) {
    return Error("folder_read_only",
                 "folder_read_only: Korvanel không ghi được vào thư mục " + folder.string() +
                     ": thư mục hoặc ổ đĩa chứa nó chỉ cho đọc, hoặc tài khoản đang chạy Korvanel không có quyền ghi. "
                     "App đã dừng và không thay đổi dữ liệu. Hãy cho phép ghi vào thư mục này (bỏ chế độ chỉ đọc, "
                     "cấp quyền ghi cho tài khoản, hoặc đặt thư mục Korvanel ở nơi ghi được) rồi mở lại app.")
        .with_cause(std::move(cause));
}

void set_data_folder(std::filesystem::path folder) {
    std::lock_guard lock(shared().mutex);
    shared().data_folder = std::move(folder);
}

// Returns a copy, so the caller needs no lock to use it.
std::filesystem::path data_folder() {
    std::lock_guard lock(shared().mutex);
    return shared().data_folder;
}

namespace {

std::string out_of_space_sentence(const std::filesystem::path& folder) {
    return "Ổ đĩa chứa thư mục dữ liệu " + folder.string() +
           " đã đầy. Korvanel chưa lưu được thay đổi này; hãy giải phóng dung lượng trên ổ đĩa đó rồi thử lại.";
}

}  // namespace

std::string out_of_space_sentence() { return out_of_space_sentence(data_folder()); }

Error out_of_space_error(Error cause) { return out_of_space_error(data_folder(), std::move(cause)); }

// For a failure in a folder other than the one set by set_data_folder.
Error out_of_space_error(const std::filesystem::path& folder, Error cause) {
    return Error(std::string(kErrorCode), out_of_space_sentence(folder)).with_cause(std::move(cause));
}

void note_out_of_space(const Error& cause) {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    // Updated at each report, even when the disk is already marked full; the generation moves only
    // on the first, so repeated failures count as one change.
    s.state.quota = is_quota(cause);
    if (!s.state.full) {
        s.state.full = true;
        ++s.state.generation;
        g_full.store(true, std::memory_order_release);
    }
}

void note_room_again() {
    if (!g_full.load(std::memory_order_acquire)) return;
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    // Two writers can both pass the check above; the second finds the record already cleared and
    // must not raise the generation again.
    if (!s.state.full) return;
    s.state.full = false;
    s.state.quota = false;
    ++s.state.generation;
    // Stored under the mutex, so the flag and state.full change together for anyone holding it.
    g_full.store(false, std::memory_order_release);
}

State current() {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    return s.state;
}

}  // namespace korvanel::storage_space
