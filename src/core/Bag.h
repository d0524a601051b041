// A property bag: a typed dictionary from text keys (byte order) to an integer,
// a floating number, a text or an owned object. Getters never convert between
// kinds.
#pragma once

#include "core/IObject.h"

#include <cstdint>
#include <map>
#include <string>

class IBag : public ICloneable {
public:
    IBag* clone() const override = 0;
    virtual bool has(const char* name) const = 0;
    virtual uint32_t count() const = 0;
    // The key at `index` in key order; null when index >= count().
    virtual const char* getName(uint32_t index) const = 0;
    virtual void remove(const char* name) = 0;
    virtual void clear() = 0;
    // Null when absent; "" when the key holds another kind.
    virtual const char* getString(const char* name) const = 0;
    // 0 when absent; for another kind, the integer last stored under the key.
    virtual int getIntegral(const char* name) const = 0;
    // 0.0 when absent; for another kind, the number last stored under the key.
    virtual double getFloating(const char* name) const = 0;
    // The owned object (still the bag's); null when absent or another kind.
    virtual IObject* getObject(const char* name) const = 0;
    virtual void setString(const char* name, const char* text) = 0;
    virtual void setIntegral(const char* name, int value) = 0;
    virtual void setFloating(const char* name, double value) = 0;
    // Takes the object over (destroying the one held under the key before).
    virtual void setObject(const char* name, IObject* object) = 0;
};

class Bag : public IBag {
public:
    struct DataType {
        int kind = 0;  // 0 none, 1 integer, 2 floating, 3 text, 4 object
        int integral = 0;
        double floating = 0.0;
        std::string text;
        IObject* object = nullptr;
    };

    static Bag* create();
    void destroy() override;
    ~Bag() override;
    // Object entries are cloned; an object that is not ICloneable is not copied
    // (the copy's entry holds no object).
    Bag* clone() const override;

    bool has(const char* name) const override;
    uint32_t count() const override;
    const char* getName(uint32_t index) const override;
    void remove(const char* name) override;
    void clear() override;
    const char* getString(const char* name) const override;
    int getIntegral(const char* name) const override;
    double getFloating(const char* name) const override;
    IObject* getObject(const char* name) const override;
    void setString(const char* name, const char* text) override;
    void setIntegral(const char* name, int value) override;
    void setFloating(const char* name, double value) override;
    void setObject(const char* name, IObject* object) override;

private:
    Bag() {}
    Bag(const Bag&) = delete;
    Bag& operator=(const Bag&) = delete;

    const DataType* find(const char* name) const;
    DataType& prepare(const char* name, int kind, const IObject* keep = nullptr);

    std::map<std::string, DataType> values;
};

IBag* CreateBag();

struct BagGetSet {
    template <class T> static T get(const IBag& bag, const char* name);
    template <class T> static void set(IBag& bag, const char* name, T value);
};

template <> inline const char* BagGetSet::get<const char*>(const IBag& b, const char* n) { return b.getString(n); }
template <> inline std::string BagGetSet::get<std::string>(const IBag& b, const char* n)
{
    const char* text = b.getString(n);
    return text ? std::string(text) : std::string();
}
template <> inline int BagGetSet::get<int>(const IBag& b, const char* n) { return b.getIntegral(n); }
template <> inline float BagGetSet::get<float>(const IBag& b, const char* n)
{
    return static_cast<float>(b.getFloating(n));
}
template <> inline double BagGetSet::get<double>(const IBag& b, const char* n) { return b.getFloating(n); }
template <> inline IObject* BagGetSet::get<IObject*>(const IBag& b, const char* n) { return b.getObject(n); }

template <> inline void BagGetSet::set<const char*>(IBag& b, const char* n, const char* v) { b.setString(n, v); }
template <> inline void BagGetSet::set<std::string>(IBag& b, const char* n, std::string v)
{
    b.setString(n, v.c_str());
}
template <> inline void BagGetSet::set<int>(IBag& b, const char* n, int v) { b.setIntegral(n, v); }
template <> inline void BagGetSet::set<float>(IBag& b, const char* n, float v)
{
    b.setFloating(n, static_cast<double>(v));
}
template <> inline void BagGetSet::set<double>(IBag& b, const char* n, double v) { b.setFloating(n, v); }
template <> inline void BagGetSet::set<IObject*>(IBag& b, const char* n, IObject* v) { b.setObject(n, v); }
