// A module's fixed table of objects by id (IVPS and VDEC groups, VENC channels) with the
// module's init flag: lookups that answer the module's statuses, creation, destruction and
// teardown. Objects answer Shutdown(), which ends the calls still waiting on them; those calls
// hold their own reference, so an object outlives its place in the table. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core.h"

namespace mediasdk {

template <class T, size_t N>
class HandleTable {
 public:
  // `badId` is the module's status for an id out of range (AX_ERR_INVALID_GRPID or
  // AX_ERR_INVALID_CHNID).
  HandleTable(AX_MOD_ID_E mod, AX_ERR_CODE_E badId) : mod_(mod), badId_(badId) {}

  static constexpr bool ValidId(AX_S32 id) { return id >= 0 && id < static_cast<AX_S32>(N); }

  // The module's Init.
  void Open() {
    std::lock_guard lock(mu_);
    up_ = true;
  }
  bool Up() {
    std::lock_guard lock(mu_);
    return up_;
  }

  // The object, or the status that says why there is none.
  AX_S32 Find(AX_S32 id, std::shared_ptr<T>* out) {
    std::lock_guard lock(mu_);
    if (AX_S32 s = Check(id)) return s;
    if (!table_[id]) return Err(mod_, AX_ERR_UNEXIST);
    *out = table_[id];
    return AX_SUCCESS;
  }

  // Runs `body(T&)` on the object through the module's Guarded, outside the table's lock.
  template <class F>
  AX_S32 On(AX_S32 id, F&& body) {
    return Guarded(mod_, [&] {
      std::shared_ptr<T> object;
      if (AX_S32 s = Find(id, &object)) return s;
      return body(*object);
    });
  }

  // Puts the object `make()` answers at a free id, under the table's lock. Callers run it
  // inside Guarded.
  template <class Make>
  AX_S32 Create(AX_S32 id, Make&& make) {
    std::lock_guard lock(mu_);
    if (AX_S32 s = Check(id)) return s;
    if (table_[id]) return Err(mod_, AX_ERR_EXIST);
    table_[id] = make();
    return AX_SUCCESS;
  }

  // Takes the object out of the table and shuts it down.
  AX_S32 Destroy(AX_S32 id) {
    return Guarded(mod_, [&] {
      std::shared_ptr<T> object;
      {
        std::lock_guard lock(mu_);
        if (AX_S32 s = Check(id)) return s;
        if (!table_[id]) return Err(mod_, AX_ERR_UNEXIST);
        object.swap(table_[id]);
      }
      object->Shutdown();
      return AX_SUCCESS;
    });
  }

  // Empties the table and clears the init flag, then shuts every object down.
  void TearDown() {
    std::array<std::shared_ptr<T>, N> objects;
    {
      std::lock_guard lock(mu_);
      objects.swap(table_);
      up_ = false;
    }
    for (auto& object : objects) {
      if (object) object->Shutdown();
    }
  }

  // The objects in the table, for AX_TEST_HandlesInUse.
  uint32_t Count() {
    std::lock_guard lock(mu_);
    uint32_t n = 0;
    for (auto& object : table_) n += object ? 1 : 0;
    return n;
  }

 private:
  // Under mu_.
  AX_S32 Check(AX_S32 id) const {
    if (!up_) return Err(mod_, AX_ERR_NOT_INIT);
    if (!ValidId(id)) return Err(mod_, badId_);
    return AX_SUCCESS;
  }

  const AX_MOD_ID_E mod_;
  const AX_ERR_CODE_E badId_;
  std::mutex mu_;
  bool up_ = false;
  std::array<std::shared_ptr<T>, N> table_;
};

}  // namespace mediasdk
