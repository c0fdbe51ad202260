#pragma once

#include "mapping_paths.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Shared by the fuzz targets: the input is "SYSROOT\0WORKSPACE\0REST", so that
// seeds made from real replies keep their text in REST. An input without two
// NUL bytes is all REST, with fixed host paths. A REST that starts with \x01
// first gives user mappings, one "FROM=TO" a line, up to an empty line.
struct FuzzInput
{
    MappingPaths paths;
    QByteArray rest;
};

inline void takeUserMappings(FuzzInput &input)
{
    if (!input.rest.startsWith('\x01'))
        return;
    qsizetype pos = 1;
    for (;;) {
        const qsizetype newline = input.rest.indexOf('\n', pos);
        if (newline < 0 || newline == pos) {
            input.rest.remove(0, newline < 0 ? input.rest.size() : newline + 1);
            return;
        }
        const QByteArray line = input.rest.sliced(pos, newline - pos);
        const qsizetype equals = line.indexOf('=');
        if (equals >= 0)
            input.paths.userMappings.append({ QString::fromUtf8(line.first(equals)),
                QString::fromUtf8(line.sliced(equals + 1)) });
        pos = newline + 1;
    }
}

inline FuzzInput splitFuzzInput(const uint8_t *data, size_t size)
{
    const QByteArrayView all(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype first = all.indexOf('\0');
    const qsizetype second = first < 0 ? -1 : all.indexOf('\0', first + 1);
    FuzzInput input;
    if (second < 0) {
        input = { { QStringLiteral("/sysroot"), QStringLiteral("/host/ws") }, all.toByteArray() };
    } else {
        input = { { QString::fromUtf8(all.first(first)),
                      QString::fromUtf8(all.sliced(first + 1, second - first - 1)) },
            all.sliced(second + 1).toByteArray() };
    }
    takeUserMappings(input);
    return input;
}

// A broken property: print what differs and abort, so libFuzzer keeps the input.
[[noreturn]] inline void fuzzFailure(
    const char *what, const QByteArray &expected, const QByteArray &actual)
{
    std::fprintf(stderr, "%s\n--- expected (%lld bytes)\n%s\n--- actual (%lld bytes)\n%s\n", what,
        static_cast<long long>(expected.size()), expected.constData(),
        static_cast<long long>(actual.size()), actual.constData());
    std::abort();
}
