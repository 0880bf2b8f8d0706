// Growable array with a fixed grow step; the index lists filled by the XML queries and
// the tag index of the render image reader use it.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>

template <class T>
class PList {
    static_assert(std::is_trivially_copyable_v<T>, "PList holds plain records");

public:
    T* data = nullptr;
    int capacity = 0;
    int count = 0;
    int step;

    explicit PList(int growStep = 16) : step(growStep) {}
    PList(const PList&) = delete;
    PList& operator=(const PList&) = delete;
    virtual ~PList() { delete[] reinterpret_cast<unsigned char*>(data); }

    virtual T* getData() { return data; }
    virtual int getCount() { return count; }

    T* at(int i) { return data + i; }
    const T* at(int i) const { return data + i; }

    // Appends one element; a full list grows by the step (at least one element).
    void append(const T& v) {
        if (count >= capacity) grow(count + (step > 0 ? step : 1));
        data[count++] = v;
    }

    // Sets the count to n; entries beyond the old count read as zero.
    void reserve(int n) {
        if (n < 0) n = 0;
        if (n > capacity) grow(n);
        if (n > count) std::memset(static_cast<void*>(data + count), 0, sizeof(T) * size_t(n - count));
        count = n;
    }

    void clear() { count = 0; }

private:
    void grow(int newCapacity) {
        T* fresh = reinterpret_cast<T*>(new unsigned char[sizeof(T) * size_t(newCapacity)]);
        std::memset(static_cast<void*>(fresh), 0, sizeof(T) * size_t(newCapacity));
        if (count > 0) std::memcpy(static_cast<void*>(fresh), data, sizeof(T) * size_t(count));
        delete[] reinterpret_cast<unsigned char*>(data);
        data = fresh;
        capacity = newCapacity;
    }
};
