#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>

#include "core/shell/app_lifecycle.h"
#include "core/shell/app_startup.h"
#include "core/shell/host_channels.h"
#include "host_shell.h"

using orvane::app::AppLifecycle;
using orvane::app::HostChannels;
using orvane::app::MethodResult;

namespace {

const QString kClipboard = QStringLiteral("orvane/clipboard");
const QString kFolders = QStringLiteral("orvane/folders");

// Offers the given formats and counts every attempt to read content.
class OfferedFormats : public QMimeData {
public:
    OfferedFormats(QStringList formats, int* reads) : formats_(std::move(formats)), reads_(reads) {}
    QStringList formats() const override { return formats_; }
    bool hasFormat(const QString& f) const override { return formats_.contains(f); }

protected:
    QVariant retrieveData(const QString&, QMetaType) const override {
        ++*reads_;
        return QByteArray("inhalt");
    }

private:
    QStringList formats_;
    int* reads_;
};

TEST(ClipboardChannel, HasStringsLooksAtTheOfferedFormatsOnly) {
    HostChannels channels;
    QClipboard* clipboard = QGuiApplication::clipboard();
    orvane::host::registerClipboardChannel(channels, clipboard);
    int reads = 0;

    struct Case {
        QStringList formats;
        bool expected;
    };
    for (const Case& c : {Case{{"text/plain"}, true}, Case{{"text/plain;charset=utf-8"}, true},
                          Case{{"text/html", "text/plain"}, true}, Case{{"image/png"}, false},
                          Case{{"text/html"}, false}, Case{{}, false}}) {
        clipboard->setMimeData(new OfferedFormats(c.formats, &reads));
        const auto answer = channels.invoke(kClipboard, QStringLiteral("hasStrings"));
        ASSERT_TRUE(answer && answer->isSuccess());
        EXPECT_EQ(answer->value, QVariant(c.expected)) << c.formats.join(',').toStdString();
    }
    EXPECT_EQ(reads, 0);

    // Real contents: an image alone is no text; text is.
    clipboard->setImage(QImage(4, 4, QImage::Format_RGB32));
    EXPECT_EQ(channels.invoke(kClipboard, QStringLiteral("hasStrings"))->value, QVariant(false));
    clipboard->setText(QStringLiteral("Befund"));
    EXPECT_EQ(channels.invoke(kClipboard, QStringLiteral("hasStrings"))->value, QVariant(true));
    clipboard->clear();
    EXPECT_EQ(channels.invoke(kClipboard, QStringLiteral("hasStrings"))->value, QVariant(false));
}

TEST(HostChannelsOfTheShell, UnknownMethodsGetTheNotImplementedAnswer) {
    HostChannels channels;
    orvane::host::registerClipboardChannel(channels, QGuiApplication::clipboard());
    orvane::host::registerFolderChannel(channels, [](const QString&) { return QStringLiteral("/x"); });
    for (const QString& channel : {kClipboard, kFolders}) {
        const auto answer = channels.invoke(channel, QStringLiteral("getData"));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, MethodResult::Status::NotImplemented);
    }
}

TEST(FolderChannel, ChooseDirectoryAnswersThePathOrNoValue) {
    HostChannels channels;
    QString next;
    QStringList startFolders;
    orvane::host::registerFolderChannel(channels, [&](const QString& startFolder) {
        startFolders << startFolder;
        return next;
    });

    next = QStringLiteral("/home/praxis/Orvane Ordner");
    auto answer = channels.invoke(kFolders, QStringLiteral("chooseDirectory"), QStringLiteral("/srv/alt"));
    ASSERT_TRUE(answer && answer->isSuccess());
    EXPECT_EQ(answer->value.toString(), next);

    next.clear();  // cancelled
    answer = channels.invoke(kFolders, QStringLiteral("chooseDirectory"));
    ASSERT_TRUE(answer && answer->isSuccess());
    EXPECT_FALSE(answer->value.isValid());
    EXPECT_EQ(startFolders, (QStringList{QStringLiteral("/srv/alt"), QString()}));
}

// Runs `drive` on the folder dialog once it is up, while the channel call
// waits in the dialog's own loop.
void onFolderDialog(QWidget* window, std::function<void(QFileDialog&)> drive) {
    auto* poll = new QTimer(window);
    QObject::connect(poll, &QTimer::timeout, window, [poll, drive = std::move(drive)] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        drive(*dialog);
        if (dialog->isVisible()) dialog->reject();  // a failed check never leaves it open
    });
    poll->start(20);
}

TEST(FolderDialog, OffersFoldersOnlyModallyAndAnswersANewlyMadeFolderOrNothing) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    QMainWindow window;
    window.show();
    HostChannels channels;
    orvane::host::registerFolderChannel(
        channels, [&](const QString& startFolder) { return orvane::host::chooseDirectoryWithDialog(&window, startFolder); });

    // A folder made inside the dialog with its own button, then chosen.
    QString madePath;
    onFolderDialog(&window, [&](QFileDialog& d) {
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Basisordner auswählen oder neuen Ordner anlegen"));
        EXPECT_EQ(d.directory().absolutePath(), QDir(base.path()).absolutePath());  // where the app asked it to open
        EXPECT_EQ(d.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(d.testOption(QFileDialog::ShowDirsOnly));
        EXPECT_FALSE(d.testOption(QFileDialog::ReadOnly));
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(d.parentWidget(), &window);
        d.setDirectory(base.path());
        auto* newFolder = d.findChild<QToolButton*>(QStringLiteral("newFolderButton"));
        ASSERT_NE(newFolder, nullptr);
        ASSERT_TRUE(newFolder->isEnabled());
        newFolder->click();
        // The new folder's name is being edited in the list: type the real one.
        QLineEdit* editor = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (auto* view : d.findChildren<QAbstractItemView*>()) {
                    if (view->isVisible() && (editor = view->viewport()->findChild<QLineEdit*>())) return true;
                }
                return false;
            },
            2000));
        editor->setText(QStringLiteral("Praxis Nord"));
        QTest::keyClick(editor, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QDir(base.path()).exists(QStringLiteral("Praxis Nord")); }, 2000));
        madePath = QDir(base.path()).filePath(QStringLiteral("Praxis Nord"));
        d.selectFile(madePath);
        static_cast<QDialog&>(d).accept();  // "Choose"
    });
    auto answer = channels.invoke(kFolders, QStringLiteral("chooseDirectory"), base.path());
    ASSERT_TRUE(answer && answer->isSuccess());
    EXPECT_TRUE(QDir(madePath).exists());
    EXPECT_EQ(answer->value.toString(), madePath);  // a path, no "file://"

    // Qt's own texts are German; Escape answers no value.
    ASSERT_TRUE(orvane::app::installToolkitTranslations());
    QStringList buttons;
    QString lookIn;
    onFolderDialog(&window, [&](QFileDialog& d) {
        for (QAbstractButton* b : d.findChild<QDialogButtonBox*>()->buttons()) buttons << b->text().remove(QLatin1Char('&'));
        if (auto* label = d.findChild<QLabel*>(QStringLiteral("lookInLabel"))) lookIn = label->text();
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    answer = channels.invoke(kFolders, QStringLiteral("chooseDirectory"));
    ASSERT_TRUE(answer && answer->isSuccess());
    EXPECT_FALSE(answer->value.isValid());
    // Qt names the accept button by what is selected: "Öffnen" or "Auswählen".
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_TRUE(buttons.removeOne(QStringLiteral("Abbrechen")));
    EXPECT_TRUE(buttons.first() == QStringLiteral("Öffnen") || buttons.first() == QStringLiteral("Auswählen")) << buttons.first().toStdString();
    EXPECT_TRUE(lookIn.startsWith(QStringLiteral("Suchen in"))) << lookIn.toStdString();
}

TEST(Lifecycle, LastWindowClosingReportsDetachedBeforeTheEventLoopEnds) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    orvane::host::connectLifecycle(*application, AppLifecycle::instance());

    QStringList order;
    QObject::connect(&AppLifecycle::instance(), &AppLifecycle::detached, [&] { order << "detached"; });
    QObject::connect(application, &QCoreApplication::aboutToQuit, [&] { order << "aboutToQuit"; });

    QMainWindow first;
    QMainWindow second;
    orvane::host::prepareMainWindow(first);
    EXPECT_EQ(first.windowTitle(), QStringLiteral("Orvane"));
    first.show();
    second.show();
    QTimer::singleShot(20, &second, [&] {
        second.close();
        order << "one closed";
    });
    QTimer::singleShot(60, &first, [&] { first.close(); });
    // Safety net: a loop that the close did not end is ended with a marker.
    QTimer::singleShot(3000, application, [&] {
        order << "timeout";
        QCoreApplication::exit(1);
    });
    const int code = QApplication::exec();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(order, (QStringList{"one closed", "detached", "aboutToQuit"}));
}

}  // namespace
