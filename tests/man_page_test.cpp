// Holds the man page (app/korvane.1.in) to the built tool's --help: each
// option that --help lists has an entry under OPTIONS with the same names and
// value, and OPTIONS has no other entry.

#include "test_support.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// The options in the Options section of Qt's help text, each as its names and
// value: "-h, --help", "--map FROM=TO".
QStringList helpOptions(const QString &help)
{
    QStringList options;
    bool inOptions = false;
    const QStringList lines = help.split(u'\n');
    for (const QString &line : lines) {
        if (line.trimmed() == u"Options:") {
            inOptions = true;
        } else if (inOptions && line.trimmed().isEmpty()) {
            break;
        } else if (inOptions && line.trimmed().startsWith(u'-')) {
            // The names and value end where two spaces start the description.
            QString option = line.trimmed().section(QStringLiteral("  "), 0, 0);
            option.remove(u'<').remove(u'>');
            options.append(option);
        }
    }
    return options;
}

// The text of one roff line as man shows it: the arguments of a font macro
// (.B, .BI, ...) joined, font changes and escapes taken out.
QString roffText(const QString &line)
{
    QString text = line;
    static const QRegularExpression fontMacro(QStringLiteral("^\\.([BIR]{1,2})\\s+(.*)$"));
    const QRegularExpressionMatch macro = fontMacro.match(line);
    if (macro.hasMatch()) {
        // One-letter macros set their words apart; two-letter ones alternate
        // fonts and run their arguments together.
        static const QRegularExpression argument(QStringLiteral("\"([^\"]*)\"|(\\S+)"));
        QStringList arguments;
        QRegularExpressionMatchIterator it = argument.globalMatch(macro.captured(2));
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            arguments.append(match.hasCaptured(1) ? match.captured(1) : match.captured(2));
        }
        text = arguments.join(macro.captured(1).size() == 1 ? QStringLiteral(" ") : QString());
    }
    static const QRegularExpression fontChange(QStringLiteral("\\\\f(\\(..|\\[[^]]*\\]|.)"));
    text.remove(fontChange);
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.replace(QStringLiteral("\\ "), QStringLiteral(" "));
    text.remove(QStringLiteral("\\&"));
    return text.simplified();
}

// The tags of the man page's OPTIONS section: the line after each .TP.
QStringList manPageOptions(const QString &page)
{
    QStringList options;
    bool inOptions = false;
    bool tagNext = false;
    const QStringList lines = page.split(u'\n');
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral(".SH"))) {
            inOptions = line.simplified() == u".SH OPTIONS";
        } else if (inOptions && line.simplified() == u".TP") {
            tagNext = true;
        } else if (tagNext) {
            options.append(roffText(line));
            tagNext = false;
        }
    }
    return options;
}

} // namespace

class ManPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void optionIsInBoth_data();
    void optionIsInBoth();

private:
    QStringList m_helpOptions;
    QStringList m_manPageOptions;
};

void ManPageTest::initTestCase()
{
    QTemporaryDir directory;
    const ToolRun run = runKorvane(directory.path(), { QStringLiteral("--help") });
    QCOMPARE(run.exitCode, 0);
    m_helpOptions = helpOptions(QString::fromUtf8(run.output));
    m_manPageOptions = manPageOptions(
        QString::fromUtf8(readFile(QStringLiteral(KORVANE_SOURCE_DIR "/app/korvane.1.in"))));
    // Both lists are read at all: each has the help option.
    QVERIFY2(m_helpOptions.contains(u"-h, --help"), qPrintable(m_helpOptions.join(u" | ")));
    QVERIFY2(m_manPageOptions.contains(u"-h, --help"), qPrintable(m_manPageOptions.join(u" | ")));
}

void ManPageTest::optionIsInBoth_data()
{
    QTest::addColumn<QString>("option");
    QStringList options = m_helpOptions;
    for (const QString &option : std::as_const(m_manPageOptions)) {
        if (!options.contains(option))
            options.append(option);
    }
    for (const QString &option : std::as_const(options))
        QTest::newRow(qPrintable(option)) << option;
}

void ManPageTest::optionIsInBoth()
{
    QFETCH(QString, option);
    QVERIFY2(m_manPageOptions.contains(option),
        qPrintable(u"app/korvane.1.in has no entry \"" + option
            + u"\" under OPTIONS, which --help lists; it has: " + m_manPageOptions.join(u" | ")));
    QVERIFY2(m_helpOptions.contains(option),
        qPrintable(u"--help does not list \"" + option
            + u"\", which app/korvane.1.in has under OPTIONS; it lists: "
            + m_helpOptions.join(u" | ")));
}

QTEST_GUILESS_MAIN(ManPageTest)
#include "man_page_test.moc"
