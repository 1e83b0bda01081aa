#pragma once
// Intrusive, thread-safe reference counting: the lifetime rule of every engine
// object. Whoever holds a pointer to an engine object holds a reference on it
// (a CRefCountPtrT), including a thread or a queued work item, for as long as it
// uses the object; the object destroys itself when the last reference goes.
//
// - CRefCountT<>: the base. A new object has count 0; MakeRef<T>(...) creates
//   it, takes the first reference and then calls FinalConstruct(), the point
//   where an object may publish itself (a timed callback schedules itself
//   there), after every constructor has finished.
// - CRefCountPtrT<T>: the owning pointer.
// - CRefCountProxyT<T> / CRefCountWT<T, TBase>: weak references. Lock() on the
//   proxy gives a counted reference to the target, or null once the target's
//   last reference is gone; it never revives an object whose count reached 0.
// - CRefCountMainT<TBase>: objects that own something of the main thread (a
//   socket notifier, a timer) are always destroyed there: the final Release,
//   on whatever thread, posts the delete to the main thread exactly once.
//
// Counts say nothing about the rest of an object's state; each class guards its
// own fields.
#include <atomic>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/dispatcher.h"

struct IRefCount {
  std::atomic<int32_t> refs{0};
};

template <class I = IRefCount>
class CRefCountT {
 public:
  CRefCountT() = default;
  CRefCountT(const CRefCountT&) = delete;
  CRefCountT& operator=(const CRefCountT&) = delete;
  virtual ~CRefCountT() = default;

  virtual int32_t GetRefCount() const { return m_rc.refs.load(std::memory_order_relaxed); }

  // Adds one reference; returns the new count.
  virtual int32_t AddRef() { return m_rc.refs.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Drops one reference; returns the new count. At zero the object is handed
  // to FinalRelease() (by default destroyed on this thread) and 0 is returned.
  virtual int32_t Release() {
    const int32_t n = m_rc.refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    assert(n >= 0 && "reference count below zero");
    if (n > 0) return n;
    return FinalRelease();
  }

  // Takes a reference only while the count is above zero: the way to turn a
  // non-owning pointer (a weak proxy's target, a registry entry) into an owning
  // one without reviving an object whose last reference is already gone.
  bool AddRefIfAlive() {
    int32_t n = m_rc.refs.load(std::memory_order_relaxed);
    while (n > 0) {
      if (m_rc.refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  // Called once by MakeRef, after construction, while the creator holds the
  // first reference. Overrides must call their base class's FinalConstruct.
  virtual void FinalConstruct() {}

 protected:
  // The last reference is gone. Default: destroy the object, return 0.
  virtual int32_t FinalRelease() {
    delete this;
    return 0;
  }

 private:
  I m_rc;
};

template <class T>
class CRefCountPtrT {
 public:
  using element_type = T;

  CRefCountPtrT() noexcept = default;
  CRefCountPtrT(std::nullptr_t) noexcept {}
  // Takes a reference on p (when not null).
  CRefCountPtrT(T* p) noexcept : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  CRefCountPtrT(const CRefCountPtrT& o) noexcept : CRefCountPtrT(o.m_p) {}
  CRefCountPtrT(CRefCountPtrT&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CRefCountPtrT(const CRefCountPtrT<U>& o) noexcept : CRefCountPtrT(static_cast<T*>(o.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  CRefCountPtrT(CRefCountPtrT<U>&& o) noexcept : m_p(o.Detach()) {}
  ~CRefCountPtrT() { reset(); }

  // The new pointer gains its reference first and is stored before the old one
  // is released, so the old object's destructor, should it read this pointer,
  // already sees the new value.
  CRefCountPtrT& operator=(T* p) noexcept {
    if (p == m_p) return *this;
    if (p) p->AddRef();
    T* old = std::exchange(m_p, p);
    if (old) old->Release();
    return *this;
  }
  CRefCountPtrT& operator=(const CRefCountPtrT& o) noexcept { return *this = o.m_p; }
  CRefCountPtrT& operator=(CRefCountPtrT&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(m_p, std::exchange(o.m_p, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  CRefCountPtrT& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void reset() noexcept {
    T* old = std::exchange(m_p, nullptr);
    if (old) old->Release();
  }

  T* get() const noexcept { return m_p; }
  T* operator->() const noexcept { return m_p; }
  T& operator*() const noexcept { return *m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

  // Wraps p without taking a reference: the caller hands over one it already
  // holds (AddRefIfAlive succeeded).
  static CRefCountPtrT Adopt(T* p) noexcept {
    CRefCountPtrT r;
    r.m_p = p;
    return r;
  }
  // Gives up the pointer without releasing its reference.
  T* Detach() noexcept { return std::exchange(m_p, nullptr); }

  friend bool operator==(const CRefCountPtrT& a, const CRefCountPtrT& b) noexcept { return a.m_p == b.m_p; }
  friend bool operator==(const CRefCountPtrT& a, std::nullptr_t) noexcept { return !a.m_p; }
  friend bool operator==(const CRefCountPtrT& a, const T* b) noexcept { return a.m_p == b; }
  friend std::strong_ordering operator<=>(const CRefCountPtrT& a, const CRefCountPtrT& b) noexcept {
    return std::compare_three_way{}(a.m_p, b.m_p);
  }

 private:
  T* m_p = nullptr;
};

namespace std {
template <class T>
struct hash<CRefCountPtrT<T>> {
  size_t operator()(const CRefCountPtrT<T>& p) const noexcept { return hash<T*>{}(p.get()); }
};
}  // namespace std

// The one way to create a counted object: constructs it, takes the first
// reference, then lets it finish its set-up (FinalConstruct).
template <class T, class... A>
CRefCountPtrT<T> MakeRef(A&&... a) {
  CRefCountPtrT<T> p(new T(std::forward<A>(a)...));
  p->FinalConstruct();
  return p;
}

// A process-wide counted pointer (the core, the preferences) that engine threads
// read while the main thread replaces or clears it. Get() copies the pointer
// and takes its reference under a small lock, so a reader never holds a raw
// pointer whose object is freed before its AddRef lands. The old object is
// released outside the lock.
template <class T>
class CRefCountGlobalT {
 public:
  CRefCountPtrT<T> Get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_p;
  }
  // Stores p and returns the previous value (released by the caller, or at the
  // end of the statement).
  CRefCountPtrT<T> Set(CRefCountPtrT<T> p) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::swap(m_p, p);
    return p;
  }
  CRefCountPtrT<T> Take() { return Set({}); }

 private:
  mutable std::mutex m_lock;
  CRefCountPtrT<T> m_p;
};

// The weak side of an object: a small counted object that points at its target
// without owning it. The target clears the pointer when its last reference goes.
template <class T>
class CRefCountProxyT : public CRefCountT<> {
 public:
  explicit CRefCountProxyT(T* target) : m_target(target) {}

  // A counted reference to the target, or null when the target's last
  // reference is gone (or going: a count of 0 is never raised again).
  CRefCountPtrT<T> Lock() const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_target && m_target->AddRefIfAlive()) return CRefCountPtrT<T>::Adopt(m_target);
    return {};
  }

  // Called by the target when its last reference goes, before it is destroyed.
  // Waits for a Lock() in progress, so the target's memory stays valid while
  // Lock() looks at its count.
  void ClearTarget() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_target = nullptr;
  }

 private:
  mutable std::mutex m_lock;
  T* m_target;
};

// TBase (a CRefCountT) plus a weak proxy. T is the most-derived class, e.g.
// class ZVPeer : public CRefCountWT<ZVPeer, CTimedCB>.
template <class T, class TBase>
class CRefCountWT : public TBase {
 public:
  using TBase::TBase;

  ~CRefCountWT() override { ClearProxy(); }

  // The object's proxy, made on first use (the object is complete by then).
  CRefCountPtrT<CRefCountProxyT<T>> GetProxy() const {
    std::lock_guard<std::mutex> guard(m_proxyLock);
    if (!m_proxy) {
      auto* self = const_cast<CRefCountWT*>(this);
      m_proxy = MakeRef<CRefCountProxyT<T>>(static_cast<T*>(self));
    }
    return m_proxy;
  }

 protected:
  // The target is cleared before any destructor runs.
  int32_t FinalRelease() override {
    ClearProxy();
    return TBase::FinalRelease();
  }

 private:
  void ClearProxy() {
    CRefCountPtrT<CRefCountProxyT<T>> proxy;
    {
      std::lock_guard<std::mutex> guard(m_proxyLock);
      proxy = m_proxy;
    }
    if (proxy) proxy->ClearTarget();
  }

  mutable std::mutex m_proxyLock;
  mutable CRefCountPtrT<CRefCountProxyT<T>> m_proxy;
};

// Destroy-on-main-thread policy. Objects that own main-thread resources (a
// socket and its notifiers, a Qt timer) must not be destroyed on an engine
// thread while notifications for them may still be queued. For those the final
// Release posts the delete to the main thread, exactly once, wherever it
// happens; the delete then runs after every notification posted before it. If
// the main loop has already ended, the object is deleted where the dispatcher
// discards the request instead, so nothing leaks.
// Use as: class ZVSocket : public CRefCountMainT<CRefCountT<>> { ... };
template <class TBase>
class CRefCountMainT : public TBase {
 public:
  using TBase::TBase;

  // True once the delete has been posted (the count reached zero).
  bool IsDeletePosted() const { return m_deletePosted.load(std::memory_order_acquire); }

 protected:
  int32_t FinalRelease() override {
    if (m_deletePosted.exchange(true, std::memory_order_acq_rel)) return 0;
    // The holder deletes the object when the posted function is run or
    // discarded, whichever happens, and only once.
    std::shared_ptr<CRefCountMainT> holder(this, [](CRefCountMainT* p) { delete p; });
    PostToMain([holder = std::move(holder)]() mutable { holder.reset(); });
    return 0;
  }

 private:
  std::atomic<bool> m_deletePosted{false};
};
