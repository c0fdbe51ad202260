#include "text_search.h"

#include <QRandomGenerator>
#include <QTest>

#include <string_view>

Q_DECLARE_METATYPE(TextSearchPath)

// Every search path against the standard library's, on texts whose bytes are
// mostly those of the needles, so that most blocks hold near misses.
class TextSearchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void paths_data();
    void sameAsStandardFind_data() { paths_data(); }
    void sameAsStandardFind();
    void needleAtEveryOffset_data() { paths_data(); }
    void needleAtEveryOffset();
};

void TextSearchTest::paths_data()
{
    QTest::addColumn<TextSearchPath>("path");
    for (const TextSearchPath path : availableTextSearchPaths())
        QTest::newRow(qPrintable(textSearchPathName(path))) << path;
}

namespace {

constexpr std::string_view needles[] = { "/usr/", "/workspace", "\\/", "/u" };

qsizetype standardFind(const QByteArray &text, qsizetype from, std::string_view needle)
{
    if (from >= text.size())
        return -1;
    const std::size_t hit = std::string_view(text.constData(), std::size_t(text.size()))
                                .find(needle, std::size_t(from));
    return hit == std::string_view::npos ? -1 : qsizetype(hit);
}

} // namespace

void TextSearchTest::sameAsStandardFind()
{
    QFETCH(TextSearchPath, path);
    // A new seed each run, shown so that a failure can be repeated.
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    static constexpr char alphabet[] = "/usrwokpace\\x";
    for (int round = 0; round < 3000; ++round) {
        QByteArray text(qsizetype(random.bounded(200)), Qt::Uninitialized);
        for (char &c : text)
            c = alphabet[random.bounded(int(sizeof alphabet - 1))];
        const std::string_view needle = needles[random.bounded(int(std::size(needles)))];
        const qsizetype from = qsizetype(random.bounded(int(text.size()) + 3));
        QCOMPARE(findBytes(text.constData(), text.size(), from, needle, path),
            standardFind(text, from, needle));
    }
}

// A needle alone at each offset of texts of every length up to 100, found
// from each start before it and not from after it: the blocks' edges and the
// tail after the last whole block.
void TextSearchTest::needleAtEveryOffset()
{
    QFETCH(TextSearchPath, path);
    for (const std::string_view needle : needles) {
        const auto length = qsizetype(needle.size());
        for (qsizetype size = length; size <= 100; ++size) {
            for (qsizetype at = 0; at + length <= size; ++at) {
                QByteArray text(size, 'x');
                text.replace(at, length, QByteArray(needle.data(), length));
                for (const qsizetype from : { qsizetype(0), at / 2, at, at + 1 }) {
                    QCOMPARE(findBytes(text.constData(), size, from, needle, path),
                        from <= at ? at : -1);
                }
            }
        }
    }
}

QTEST_APPLESS_MAIN(TextSearchTest)
#include "text_search_test.moc"
