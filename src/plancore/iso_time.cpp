// Native reading of the common ISO 8601 forms:
//   date      YYYY-MM-DD
//   time      HH:MM[:SS[.f...]][Z|+HH:MM|-HH:MM], one to six fraction digits
//   datetime  the date, then nothing or 'T' or ' ' and the time
// Where every field is in range, each interpreter's fromisoformat returns the
// same value for these: naive, the shared UTC object for a zero offset, and a
// fixed-offset timezone otherwise. Anything else, an out-of-range field
// included (its message differs between interpreters), goes to fromisoformat.
#include "iso_time.hpp"

#include <datetime.h>

namespace ts {

namespace {

const PyDateTime_CAPI *g_api = nullptr;

struct Cursor {
    const Py_UCS1 *p;
    Py_ssize_t n;
    Py_ssize_t i = 0;

    bool at_end() const noexcept { return i == n; }
    bool take(char c) noexcept {
        if (i < n && p[i] == static_cast<Py_UCS1>(c)) {
            ++i;
            return true;
        }
        return false;
    }
    // width ASCII digits as a number, or -1.
    int digits(int width) noexcept {
        if (n - i < width)
            return -1;
        int v = 0;
        for (int k = 0; k < width; ++k) {
            const Py_UCS1 c = p[i + k];
            if (c < '0' || c > '9')
                return -1;
            v = v * 10 + (c - '0');
        }
        i += width;
        return v;
    }
};

bool is_leap(int y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int y, int m) noexcept {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

struct Fields {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, micro = 0;
    bool has_offset = false;
    int offset = 0;  // seconds east of UTC
};

bool read_date(Cursor &c, Fields &f) noexcept {
    f.year = c.digits(4);
    if (f.year < 1 || !c.take('-'))
        return false;
    f.month = c.digits(2);
    if (f.month < 1 || f.month > 12 || !c.take('-'))
        return false;
    f.day = c.digits(2);
    return f.day >= 1 && f.day <= days_in_month(f.year, f.month);
}

bool read_time(Cursor &c, Fields &f) noexcept {
    f.hour = c.digits(2);
    if (f.hour < 0 || f.hour > 23 || !c.take(':'))
        return false;
    f.minute = c.digits(2);
    if (f.minute < 0 || f.minute > 59)
        return false;
    if (c.take(':')) {
        f.second = c.digits(2);
        if (f.second < 0 || f.second > 59)
            return false;
        if (c.take('.')) {
            int width = 0;
            for (; width < 6 && c.i < c.n && c.p[c.i] >= '0' && c.p[c.i] <= '9'; ++width)
                f.micro = f.micro * 10 + (c.p[c.i++] - '0');
            if (width == 0)
                return false;
            for (int k = width; k < 6; ++k)
                f.micro *= 10;
        }
    }
    if (c.take('Z')) {
        f.has_offset = true;
        return c.at_end();
    }
    const bool east = c.take('+');
    if (east || c.take('-')) {
        const int h = c.digits(2);
        if (h < 0 || h > 23 || !c.take(':'))
            return false;
        const int m = c.digits(2);
        if (m < 0 || m > 59)
            return false;
        f.has_offset = true;
        f.offset = (east ? 1 : -1) * (h * 3600 + m * 60);
    }
    return c.at_end();
}

// New reference to the tzinfo, or null with an exception pending.
PyObject *tzinfo_of(const Fields &f) noexcept {
    if (!f.has_offset)
        return Py_NewRef(Py_None);
    if (f.offset == 0)
        return Py_NewRef(g_api->TimeZone_UTC);
    Ref delta(g_api->Delta_FromDelta(0, f.offset, 0, 1, g_api->DeltaType));
    if (!delta)
        return nullptr;
    return g_api->TimeZone_FromTimeZone(delta.get(), nullptr);
}

// True with *out set (a new reference, or null with an exception pending)
// when the text is one of the forms above with every field in range.
bool read_natively(TypeCode code, PyObject *text, PyObject **out) noexcept {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text))
        return false;
    Cursor c{PyUnicode_1BYTE_DATA(text), PyUnicode_GET_LENGTH(text)};
    Fields f;
    if (code == TypeCode::DATE) {
        if (!read_date(c, f) || !c.at_end())
            return false;
        *out = g_api->Date_FromDate(f.year, f.month, f.day, g_api->DateType);
        return true;
    }
    if (code == TypeCode::DATETIME) {
        if (!read_date(c, f))
            return false;
        if (!c.at_end() && !((c.take('T') || c.take(' ')) && read_time(c, f)))
            return false;
    } else if (!read_time(c, f)) {
        return false;
    }
    Ref tz(tzinfo_of(f));
    if (!tz) {
        *out = nullptr;
        return true;
    }
    *out =
        code == TypeCode::DATETIME
            ? g_api->DateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second,
                                              f.micro, tz.get(), g_api->DateTimeType)
            : g_api->Time_FromTime(f.hour, f.minute, f.second, f.micro, tz.get(), g_api->TimeType);
    return true;
}

}  // namespace

bool init_iso_time() noexcept {
    if (!g_api)
        g_api = static_cast<const PyDateTime_CAPI *>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    return g_api != nullptr;
}

PyObject *parse_iso(TypeCode code, PyObject *text) noexcept {
    PyObject *out;
    if (read_natively(code, text, &out))
        return out;
    const CachedObjects &c = cached_objects();
    PyObject *parse = code == TypeCode::DATE       ? c.date_fromisoformat
                      : code == TypeCode::DATETIME ? c.datetime_fromisoformat
                                                   : c.time_fromisoformat;
    return PyObject_CallOneArg(parse, text);
}

}  // namespace ts
