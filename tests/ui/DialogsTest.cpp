// The three editing dialogs and the access page's commands, driven through
// the real widgets of the main window.
#include "base/Settings.h"
#include "ui/AccessDialog.h"
#include "ui/MainWindow.h"
#include "ui/MapperDialog.h"
#include "ui/ProxyDialog.h"

#include "Loopback.h"
#include "Render.h"
#include "TreeRow.h"
#include "WaitFor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <fstream>

using namespace kestrune;
using kestrune::test::WaitFor;

namespace {

// A free port as the dialogs take it (they refuse 0).
QString FreePort() {
    return QString::number(kestrune::test::FreePort());
}

QStringList Captions(QTreeWidget* list) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(0);
    return out;
}

// One step of a Save sequence: what to type, and what must follow.
struct TStep {
    const char* what;
    QMap<QString, QString> texts; // control name -> text (combo: its edit text)
    int item;                     // the fixed drop-down's item
    const char* message;
    const char* focus; // empty: none
};

} // namespace

class DialogsTest : public QObject {
    Q_OBJECT

    QString Dir;
    QStringList Messages;
    std::unique_ptr<TMainWindow> W;

    TMainWindow& Open() {
        W = std::make_unique<TMainWindow>();
        W->Core().mSettingsPath = (Dir + "/Kestrune.ini").toStdString();
        W->MessageHook = [this](const QString& text, bool) {
            Messages << text;
            return 0;
        };
        return *W;
    }
    void Show() {
        W->FormCreate();
        W->show();
        QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    }
    template <typename T> T* Find(QWidget& parent, const char* name) {
        T* widget = parent.findChild<T*>(name);
        if (!widget)
            qFatal("no control %s", name);
        return widget;
    }
    QPushButton* Button(const char* name) { return Find<QPushButton>(*W, name); }
    QTreeWidget* List(const char* name) { return Find<QTreeWidget>(*W, name); }
    QLineEdit* Edit(QWidget& dialog, const char* name) { return Find<QLineEdit>(dialog, name); }
    QComboBox* Combo(QWidget& dialog, const char* name) { return Find<QComboBox>(dialog, name); }
    void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    // The main window is blocked exactly while a dialog is open over it.
    bool Blocked() const { return QApplication::activeModalWidget() != nullptr; }
    // What leaving a field does (the dialog need not have the focus).
    void Leave(QWidget* field) {
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(field, &out);
    }
    void Fill(QWidget& dialog, const QMap<QString, QString>& texts) {
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            if (auto* edit = dialog.findChild<QLineEdit*>(it.key()))
                edit->setText(it.value());
            else
                Combo(dialog, it.key().toLatin1().constData())->setEditText(it.value());
        }
    }
    QString Log() {
        QString text;
        for (const auto& line : W->Core().Log().Lines())
            text += QString::fromStdString(line) + "\n";
        return text;
    }
    std::string File() {
        std::ifstream in((Dir + "/Kestrune.ini").toStdString(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The section names in the file, the options section left out.
    QStringList Sections() {
        QStringList out;
        const QString text = QString::fromStdString(File());
        static const QRegularExpression header(R"(^\x{FEFF}?\[([^\]]+)\]\r?$)",
                                               QRegularExpression::MultilineOption);
        for (auto it = header.globalMatch(text); it.hasNext();) {
            const QString name = it.next().captured(1);
            if (name != "Kestrune")
                out << name;
        }
        return out;
    }
    // Entries that the conflict rules find: stopped, so their ports are only text.
    void AddExistingEntries() {
        TProxyServerSettings p;
        p.mName = "Office";
        p.mHost = "127.0.0.1";
        p.mPort = 2000;
        W->Core().AddProxyServer(p, ProxyServerRow(p));
        TPortMapperSettings m;
        m.mName = "Mail";
        m.mOwnHost = "10.0.0.1";
        m.mOwnPort = 2001;
        m.mMapHost = "10.0.0.2";
        m.mMapPort = 25;
        W->Core().AddPortMapper(m, PortMapperRow(m));
        W->Core().AccessRules.Add({"Lan", "0.0.0.0", "1080", "10.0.0.7", "0", "Deny", "Yes"});
        W->ListsChanged();
    }
    // Runs every step on the open dialog: the message, the focus, and that
    // nothing was stored.
    void RunSteps(TEntryDialog& dialog, const char* combo, const QMap<QString, QString>& valid,
                  const std::vector<TStep>& steps) {
        const auto proxies = W->Core().ProxyServers.size();
        const auto mappers = W->Core().PortMappers.size();
        const auto rules = W->Core().AccessRules.Count();
        for (const TStep& step : steps) {
            Messages.clear();
            Fill(dialog, valid);
            Fill(dialog, step.texts);
            Combo(dialog, combo)->setCurrentIndex(step.item);
            dialog.SaveButton()->setFocus();
            Click(dialog.SaveButton());
            QVERIFY2(Messages == QStringList{step.message},
                     qPrintable(QString("%1: %2").arg(step.what, Messages.join('|'))));
            QVERIFY2(dialog.isVisible(), step.what);
            QWidget* focus = dialog.focusWidget();
            if (*step.focus) {
                auto* control = dialog.findChild<QWidget*>(step.focus);
                QVERIFY2(focus && (focus == control || control->isAncestorOf(focus)),
                         qPrintable(QString("%1: focus on %2")
                                        .arg(step.what, focus ? focus->objectName() : "none")));
            } else {
                QVERIFY2(focus == dialog.SaveButton(), step.what);
            }
        }
        QCOMPARE(W->Core().ProxyServers.size(), proxies);
        QCOMPARE(W->Core().PortMappers.size(), mappers);
        QCOMPARE(W->Core().AccessRules.Count(), rules);
    }

private slots:
    void init() {
        char tmp[] = "/tmp/kestrune-dialogs-XXXXXX";
        QVERIFY(mkdtemp(tmp));
        Dir = tmp;
        Messages.clear();
    }
    void cleanup() {
        W.reset();
        QDir(Dir).removeRecursively();
    }

    // Each dialog belongs to the main window and blocks it while open, has
    // its caption exactly and is wide enough for it, keeps one size, uses
    // the desktop's font, and keeps its controls in the designed tab order.
    void DialogsAreChildrenOfTheWindowWithTheirControlsInTabOrder() {
        Open();
        Show();
        struct TForm {
            TEntryDialog* dialog;
            QStringList captions;
            QStringList order;
        };
        const TForm forms[] = {
            {&W->ProxyForm(),
             {"New proxy server", "Edit proxy server"},
             {"EnableCheckBox", "NameLabeledEdit", "HostComboBox", "PortLabeledEdit",
              "UsernameLabeledEdit", "PasswordLabeledEdit", "QueueLabeledEdit", "WaitLabeledEdit",
              "BufferLabeledEdit", "LimitLabeledEdit", "OutHostComboBox", "ViaLabeledEdit",
              "ShowViaButton", "VersionComboBox", "HTTPCheckBox", "UDPCheckBox", "SaveButton",
              "CloseButton"}},
            {&W->MapperForm(),
             {"New port mapper", "Edit port mapper"},
             {"EnableCheckBox", "NameLabeledEdit", "OwnHostComboBox", "OwnPortLabeledEdit",
              "MapHostComboBox", "MapPortLabeledEdit", "QueueLabeledEdit", "WaitLabeledEdit",
              "BufferLabeledEdit", "LimitLabeledEdit", "OutHostComboBox", "ViaLabeledEdit",
              "ShowViaButton", "ProtocolComboBox", "TwoWayCheckBox", "SaveButton", "CloseButton"}},
            {&W->AccessForm(),
             {"New access restriction", "Edit access restriction"},
             {"EnableCheckBox", "NameLabeledEdit", "OwnHostComboBox", "OwnPortLabeledEdit",
              "RemoteHostComboBox", "RemotePortLabeledEdit", "ToHostComboBox", "ToPortLabeledEdit",
              "ViaLabeledEdit", "ShowViaButton", "ActionComboBox", "SaveButton", "CloseButton"}},
        };
        for (const TForm& form : forms) {
            TEntryDialog& dialog = *form.dialog;
            QCOMPARE(dialog.parentWidget(), static_cast<QWidget*>(W.get()));
            QCOMPARE(dialog.windowModality(), Qt::WindowModal);
            QVERIFY(!dialog.isVisible());
            QVERIFY(!Blocked());
            dialog.ShowOver();
            QVERIFY(dialog.isVisible());
            QCOMPARE(QApplication::activeModalWidget(), &dialog);
            QCOMPARE(dialog.windowTitle(), form.captions[0]);
            QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
            QFont bold = dialog.font();
            bold.setBold(true);
            for (const QString& caption : form.captions)
                QVERIFY2(dialog.width() >= QFontMetrics(bold).horizontalAdvance(caption) +
                                               4 * dialog.fontMetrics().height(),
                         qPrintable(caption));
            QCOMPARE(dialog.font(), QApplication::font());
            const Qt::WindowFlags flags = dialog.windowFlags();
            QVERIFY(flags & Qt::WindowCloseButtonHint);
            QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
            QStringList chain;
            QWidget* at = dialog.findChild<QWidget*>("EnableCheckBox");
            for (int i = 0; i < 200 && chain.size() < form.order.size(); ++i) {
                if (form.order.contains(at->objectName()) && !chain.contains(at->objectName()) &&
                    (at->focusPolicy() & Qt::TabFocus))
                    chain << at->objectName();
                at = at->nextInFocusChain();
            }
            QCOMPARE(chain, form.order);
            dialog.close();
            QVERIFY(!Blocked());
        }
        auto* queue = Edit(W->ProxyForm(), "QueueLabeledEdit");
        QCOMPARE(queue->statusTip(), QString("Listening queue limit"));
        QCOMPARE(Edit(W->MapperForm(), "LimitLabeledEdit")->statusTip(),
                 QString("Maximum number of connections"));
        QCOMPARE(Edit(W->ProxyForm(), "UsernameLabeledEdit")->statusTip(),
                 QString("Authorization username or empty for none"));
        QCOMPARE(Edit(W->ProxyForm(), "NameLabeledEdit")->maxLength(), 50);
        // The longest address: IPv6 with an IPv4 tail.
        QCOMPARE(Combo(W->ProxyForm(), "HostComboBox")->lineEdit()->maxLength(), 45);
        QCOMPARE(Edit(W->ProxyForm(), "PortLabeledEdit")->maxLength(), 5);
        QCOMPARE(queue->maxLength(), 4);
    }

    // The password shows as dots; "Show" toggles it, and every opening
    // hides it again.
    void PasswordShowsDotsUntilShown() {
        Open();
        Show();
        TProxyForm& dialog = W->ProxyForm();
        QLineEdit* password = Edit(dialog, "PasswordLabeledEdit");
        auto* show = Find<QToolButton>(dialog, "ShowPasswordButton");
        QCOMPARE(show->text().remove('&'), QString("Show"));
        Click(Button("NewProxyButton"));
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(password->echoMode(), QLineEdit::Normal);
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QTest::mouseClick(show, Qt::LeftButton);
        dialog.close();
        Click(Button("NewProxyButton"));
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        QVERIFY(!show->isChecked());
        dialog.close();
    }

    // At 2x on a 1280 x 800 screen (640 x 400 for the program) each dialog
    // fits whole with room for a title bar; on a still smaller screen its
    // fields scroll and Save, Close and the hint line stay in view.
    void DialogsFitSmallScreens() {
        Open();
        Show();
        for (TEntryDialog* dialog : {static_cast<TEntryDialog*>(&W->ProxyForm()),
                                     static_cast<TEntryDialog*>(&W->MapperForm()),
                                     static_cast<TEntryDialog*>(&W->AccessForm())}) {
            auto* scroll = dialog->findChild<QScrollArea*>();
            dialog->FitInto(QRect(0, 0, 640, 400));
            QVERIFY(dialog->height() <= 400 - 2 * dialog->fontMetrics().height());
            dialog->show();
            QCoreApplication::processEvents();
            QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
            dialog->FitInto(QRect(0, 0, 640, 200));
            QCoreApplication::processEvents();
            QVERIFY(dialog->height() <= 200);
            QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
            for (QWidget* always : {static_cast<QWidget*>(dialog->SaveButton()),
                                    static_cast<QWidget*>(dialog->CloseButton()),
                                    static_cast<QWidget*>(dialog->HintLabel())})
                QVERIFY(dialog->rect().contains(always->geometry()));
            dialog->close();
        }
    }

    void HostListsGiveIPv4ThenIPv6WithTheirFixedAddresses() {
        Open();
        Show();
        Click(Button("NewMapperButton"));
        for (const char* name : {"OwnHostComboBox", "MapHostComboBox"}) {
            QComboBox* combo = Combo(W->MapperForm(), name);
            QVERIFY(combo->count() >= 2);
            QCOMPARE(combo->itemText(0), QString("0.0.0.0"));
            QCOMPARE(combo->itemText(1), QString("127.0.0.1"));
            // The machine's IPv4 addresses, then "::", "::1" and its IPv6 ones.
            const int six = combo->findText("::");
            QVERIFY(six >= 2);
            QCOMPARE(combo->itemText(six + 1), QString("::1"));
            for (int i = 2; i < combo->count(); ++i) {
                const std::string text = combo->itemText(i).toStdString();
                QVERIFY2(IsAddressText(text), text.c_str());
                QCOMPARE(text.find(':') != std::string::npos, i >= six);
                QVERIFY2(combo->findText(combo->itemText(i)) == i, "listed twice");
            }
            QCOMPARE(combo->currentIndex(), -1);
            QCOMPARE(combo->currentText(), QString());
        }
        W->MapperForm().close();
    }

    void ProxyDialogShowsEachFailureAndFocusesItsControl() {
        Open();
        AddExistingEntries();
        Show();
        Click(Button("NewProxyButton"));
        TProxyForm& dialog = W->ProxyForm();
        QVERIFY(dialog.isVisible());
        const QMap<QString, QString> valid{
            {"NameLabeledEdit", "New"},  {"HostComboBox", "127.0.0.1"}, {"PortLabeledEdit", "3000"},
            {"UsernameLabeledEdit", ""}, {"PasswordLabeledEdit", ""},   {"OutHostComboBox", ""},
            {"ViaLabeledEdit", ""},
        };
        const std::vector<TStep> steps{
            {"blank name",
             {{"NameLabeledEdit", "   "}},
             0,
             "Name not specified.",
             "NameLabeledEdit"},
            {"reserved",
             {{"NameLabeledEdit", " Total "}},
             0,
             "Name is reserved.",
             "NameLabeledEdit"},
            {"address",
             {{"HostComboBox", "1.2.3"}},
             0,
             "Invalid IP address specified.",
             "HostComboBox"},
            {"port",
             {{"PortLabeledEdit", "0"}},
             0,
             "Invalid port number specified.",
             "PortLabeledEdit"},
            {"user only",
             {{"UsernameLabeledEdit", "ann"}},
             0,
             "Password not specified.",
             "PasswordLabeledEdit"},
            {"password only",
             {{"PasswordLabeledEdit", "pw"}},
             0,
             "Username not specified.",
             "UsernameLabeledEdit"},
            {"no version", {}, -1, "None of versions selected.", "VersionComboBox"},
            {"outgoing address",
             {{"OutHostComboBox", "eth0"}},
             0,
             "Invalid IP address specified.",
             "OutHostComboBox"},
            {"upstream",
             {{"ViaLabeledEdit", "socks5://no-port"}},
             0,
             "Invalid upstream proxy specified.",
             "ViaLabeledEdit"},
            {"proxy name",
             {{"NameLabeledEdit", "Office"}},
             0,
             "Specified name conflicts with existing proxy server: Office",
             "NameLabeledEdit"},
            {"mapper name",
             {{"NameLabeledEdit", "Mail"}},
             0,
             "Specified name conflicts with existing port mapper: Mail",
             "NameLabeledEdit"},
            {"rule name",
             {{"NameLabeledEdit", "Lan"}},
             0,
             "Specified name conflicts with existing access restriction: Lan",
             "NameLabeledEdit"},
            {"proxy port",
             {{"HostComboBox", "0.0.0.0"}, {"PortLabeledEdit", "2000"}},
             0,
             "Specified port conflicts with existing proxy server: Office",
             "PortLabeledEdit"},
            {"mapper port",
             {{"HostComboBox", "10.0.0.1"}, {"PortLabeledEdit", "2001"}},
             0,
             "Specified port conflicts with existing port mapper: Mail",
             "PortLabeledEdit"},
            {"upstream through itself",
             {{"ViaLabeledEdit", "socks5://localhost:3000"}},
             0,
             "Specified proxy server forwards to itself.",
             "ViaLabeledEdit"},
        };
        RunSteps(dialog, "VersionComboBox", valid, steps);
        // The trimmed name stays in the field, whatever the verdict.
        Fill(dialog, {{"NameLabeledEdit", " Total "}});
        Click(dialog.SaveButton());
        QCOMPARE(Edit(dialog, "NameLabeledEdit")->text(), QString("Total"));
        Fill(dialog, {{"NameLabeledEdit", "  "}});
        Click(dialog.SaveButton());
        QCOMPARE(Edit(dialog, "NameLabeledEdit")->text(), QString());

        // Edit mode with nothing of that name behind it.
        Messages.clear();
        Fill(dialog, valid);
        dialog.setWindowTitle("Edit proxy server");
        dialog.SaveButton()->setFocus();
        Click(dialog.SaveButton());
        QCOMPARE(Messages, QStringList{"Proxy server not found."});
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.focusWidget(), dialog.SaveButton());
        dialog.close();
        QVERIFY(!Blocked());
    }

    void MapperDialogShowsEachFailureAndFocusesItsControl() {
        Open();
        AddExistingEntries();
        Show();
        Click(Button("NewMapperButton"));
        TMapperForm& dialog = W->MapperForm();
        const QMap<QString, QString> valid{
            {"NameLabeledEdit", "New"},     {"OwnHostComboBox", "127.0.0.1"},
            {"OwnPortLabeledEdit", "3000"}, {"MapHostComboBox", "127.0.0.1"},
            {"MapPortLabeledEdit", "3001"}, {"OutHostComboBox", ""},
            {"ViaLabeledEdit", ""},
        };
        const std::vector<TStep> steps{
            {"blank name", {{"NameLabeledEdit", ""}}, 0, "Name not specified.", "NameLabeledEdit"},
            {"reserved",
             {{"NameLabeledEdit", "Kestrune"}},
             0,
             "Name is reserved.",
             "NameLabeledEdit"},
            {"listen address",
             {{"OwnHostComboBox", "1.2.3.4.5"}},
             0,
             "Invalid IP address specified.",
             "OwnHostComboBox"},
            {"remote address",
             {{"MapHostComboBox", " 1.2.3.4"}},
             0,
             "Invalid IP address specified.",
             "MapHostComboBox"},
            {"listen port",
             {{"OwnPortLabeledEdit", "65536"}},
             0,
             "Invalid port number specified.",
             "OwnPortLabeledEdit"},
            {"remote port",
             {{"MapPortLabeledEdit", "0"}},
             0,
             "Invalid port number specified.",
             "MapPortLabeledEdit"},
            {"no protocol", {}, -1, "None of protocols selected.", "ProtocolComboBox"},
            {"outgoing address",
             {{"OutHostComboBox", "1.2.3"}},
             2,
             "Invalid IP address specified.",
             "OutHostComboBox"},
            {"upstream",
             {{"ViaLabeledEdit", "socks4a://user:pass@h:1"}},
             0,
             "Invalid upstream proxy specified.",
             "ViaLabeledEdit"},
            {"mapper name",
             {{"NameLabeledEdit", "Mail"}},
             1,
             "Specified name conflicts with existing port mapper: Mail",
             "NameLabeledEdit"},
            {"proxy name",
             {{"NameLabeledEdit", "Office"}},
             0,
             "Specified name conflicts with existing proxy server: Office",
             "NameLabeledEdit"},
            {"rule name",
             {{"NameLabeledEdit", "Lan"}},
             0,
             "Specified name conflicts with existing access restriction: Lan",
             "NameLabeledEdit"},
            {"UDP on a mapper's port",
             {{"OwnHostComboBox", "0.0.0.0"}, {"OwnPortLabeledEdit", "2001"}},
             1,
             "Specified port conflicts with existing port mapper: Mail",
             "OwnPortLabeledEdit"},
            {"proxy port",
             {{"OwnPortLabeledEdit", "2000"}},
             2,
             "Specified port conflicts with existing proxy server: Office",
             "OwnPortLabeledEdit"},
        };
        RunSteps(dialog, "ProtocolComboBox", valid, steps);

        Messages.clear();
        Fill(dialog, valid);
        dialog.setWindowTitle("Edit port mapper");
        Click(dialog.SaveButton());
        QCOMPARE(Messages, QStringList{"Port mapper not found."});
        dialog.close();
    }

    void AccessDialogShowsEachFailureAndFocusesItsControl() {
        Open();
        AddExistingEntries();
        Show();
        Click(Button("NewAccessButton"));
        TAccessForm& dialog = W->AccessForm();
        const QMap<QString, QString> valid{
            {"NameLabeledEdit", "New"},     {"OwnHostComboBox", "0.0.0.0"},
            {"OwnPortLabeledEdit", "1080"}, {"RemoteHostComboBox", "10.0.0.8"},
            {"RemotePortLabeledEdit", "0"}, {"ToHostComboBox", ""},
            {"ToPortLabeledEdit", ""},      {"ViaLabeledEdit", ""},
        };
        const std::vector<TStep> steps{
            {"blank name",
             {{"NameLabeledEdit", "\t "}},
             0,
             "Name not specified.",
             "NameLabeledEdit"},
            {"reserved",
             {{"NameLabeledEdit", "Kestrune"}},
             0,
             "Name is reserved.",
             "NameLabeledEdit"},
            {"listen address",
             {{"OwnHostComboBox", "1.2.3"}},
             0,
             "Invalid IP address specified.",
             "OwnHostComboBox"},
            {"remote address",
             {{"RemoteHostComboBox", "a.b.c.d"}},
             0,
             "Invalid IP address specified.",
             "RemoteHostComboBox"},
            {"listen port 0",
             {{"OwnPortLabeledEdit", "0"}},
             0,
             "Invalid port number specified.",
             "OwnPortLabeledEdit"},
            {"remote port",
             {{"RemotePortLabeledEdit", "99999"}},
             0,
             "Invalid port number specified.",
             "RemotePortLabeledEdit"},
            {"no action", {}, -1, "None of actions selected.", "ActionComboBox"},
            {"target host",
             {{"ToHostComboBox", "*.exa mple.com"}},
             0,
             "Invalid target host specified.",
             "ToHostComboBox"},
            {"target port",
             {{"ToPortLabeledEdit", "65536"}},
             1,
             "Invalid port number specified.",
             "ToPortLabeledEdit"},
            {"upstream",
             {{"ToPortLabeledEdit", "443"}, {"ViaLabeledEdit", "http://[::1]"}},
             0,
             "Invalid upstream proxy specified.",
             "ViaLabeledEdit"},
            {"rule name",
             {{"NameLabeledEdit", "Lan"}},
             0,
             "Specified name conflicts with existing access restriction: Lan",
             "NameLabeledEdit"},
            {"proxy name",
             {{"NameLabeledEdit", "Office"}},
             0,
             "Specified name conflicts with existing proxy server: Office",
             "NameLabeledEdit"},
            {"mapper name",
             {{"NameLabeledEdit", "Mail"}},
             0,
             "Specified name conflicts with existing port mapper: Mail",
             "NameLabeledEdit"},
            {"duplicate, other action",
             {{"RemoteHostComboBox", "10.0.0.7"}},
             0,
             "Specified port conflicts with existing access restriction: Lan",
             "OwnPortLabeledEdit"},
            {"upstream back to the server",
             {{"OwnPortLabeledEdit", "2000"},
              {"ToHostComboBox", "*.lan"},
              {"ViaLabeledEdit", "socks5://127.0.0.1:2000"}},
             0,
             "Specified upstream proxy forwards back to proxy server: Office",
             "ViaLabeledEdit"},
        };
        RunSteps(dialog, "ActionComboBox", valid, steps);

        // "Total" is a fine rule name; the rule lands below the others.
        Messages.clear();
        Fill(dialog, valid);
        Fill(dialog, {{"NameLabeledEdit", " Total "}});
        Combo(dialog, "ActionComboBox")->setCurrentIndex(1);
        Click(dialog.SaveButton());
        QVERIFY(Messages.isEmpty());
        QVERIFY(!dialog.isVisible());
        QVERIFY(!Blocked());
        QCOMPARE(Captions(List("AccessListView")), (QStringList{"Lan", "Total"}));
        QVERIFY(Row(List("AccessListView"), "Total")->isSelected());
        QCOMPARE(Row(List("AccessListView"), "Total")->text(8), QString("Deny"));
        QCOMPARE(Sections(), (QStringList{"Office", "Mail", "Lan", "Total"}));
    }

    // The fields of outgoing address, upstream and HTTP reach the service
    // and come back when it is edited; a password in a Via shows as dots
    // until "Show" (in the field, and in the access list); the Via of a rule
    // is for an Allow with a target only.
    void RouteFieldsRoundTripWithTheViaPasswordAsDots() {
        Open();
        Show();
        TProxyForm& proxy = W->ProxyForm();
        Click(Button("NewProxyButton"));
        auto* via = Find<TViaEdit>(proxy, "ViaLabeledEdit");
        auto* show = Find<QToolButton>(proxy, "ShowViaButton");
        QCOMPARE(Combo(proxy, "OutHostComboBox")->itemText(0), QString("same"));
        const QString secret = "socks5://joe:open%20sesame@127.0.0.1:1081";
        Fill(proxy, {{"NameLabeledEdit", "Office"},
                     {"HostComboBox", "127.0.0.1"},
                     {"PortLabeledEdit", FreePort()},
                     {"OutHostComboBox", "SAME"},
                     {"ViaLabeledEdit", secret}});
        Find<QCheckBox>(proxy, "HTTPCheckBox")->setChecked(true);
        Combo(proxy, "VersionComboBox")->setCurrentIndex(2);
        Click(proxy.SaveButton());
        QVERIFY2(Messages.isEmpty(), qPrintable(Messages.join('|')));
        const TProxyServer& office = *W->Core().ProxyServers.at(0);
        QCOMPARE(QString::fromStdString(office.mOutHost), QString("same"));
        QCOMPARE(QString::fromStdString(office.mVia), secret);
        QVERIFY(office.mHTTP);
        QCOMPARE(Row(List("ProxyListView"), "Office")->text(3), QString("Both+HTTP"));

        Click(Button("EditProxyButton"));
        QCOMPARE(Combo(proxy, "OutHostComboBox")->currentText(), QString("same"));
        QVERIFY(Find<QCheckBox>(proxy, "HTTPCheckBox")->isChecked());
        QVERIFY2(!via->text().contains("sesame") && via->text().startsWith("socks5://joe:") &&
                     via->text().endsWith("@127.0.0.1:1081"),
                 qPrintable(via->text()));
        QVERIFY2(via->isReadOnly(), "the dots are not the text");
        QTest::mouseClick(show, Qt::LeftButton);
        QCOMPARE(via->text(), secret);
        QVERIFY(!via->isReadOnly());
        via->setText("socks5://joe:other@127.0.0.1:1082");
        QTest::mouseClick(show, Qt::LeftButton);
        QVERIFY(!via->text().contains("other"));
        Click(proxy.SaveButton());
        QCOMPARE(QString::fromStdString(office.mVia), QString("socks5://joe:other@127.0.0.1:1082"));
        Click(Button("EditProxyButton"));
        QVERIFY2(!show->isChecked() && via->isReadOnly(), "every opening hides it again");
        proxy.close();

        // A UDP-only mapper sends nothing through an upstream.
        Click(Button("NewMapperButton"));
        Combo(W->MapperForm(), "ProtocolComboBox")->setCurrentIndex(1);
        QVERIFY(!Find<TViaEdit>(W->MapperForm(), "ViaLabeledEdit")->isEnabled());
        Combo(W->MapperForm(), "ProtocolComboBox")->setCurrentIndex(2);
        QVERIFY(Find<TViaEdit>(W->MapperForm(), "ViaLabeledEdit")->isEnabled());
        W->MapperForm().close();

        TAccessForm& access = W->AccessForm();
        Click(Button("NewAccessButton"));
        auto* ruleVia = Find<TViaEdit>(access, "ViaLabeledEdit");
        QVERIFY2(!ruleVia->isEnabled(), "no target yet");
        Fill(access, {{"NameLabeledEdit", "Corp"},
                      {"OwnHostComboBox", "0.0.0.0"},
                      {"RemoteHostComboBox", "0.0.0.0"},
                      {"ToPortLabeledEdit", "443"}});
        QVERIFY(ruleVia->isEnabled());
        Combo(access, "ActionComboBox")->setCurrentIndex(1);
        QVERIFY2(!ruleVia->isEnabled(), "a Deny lets nothing through to route");
        Combo(access, "ActionComboBox")->setCurrentIndex(0);
        Fill(access, {{"ToHostComboBox", "*.Corp.example"},
                      {"ViaLabeledEdit", "http://u:hidden@10.0.0.9:3128"}});
        Click(access.SaveButton());
        QVERIFY2(Messages.isEmpty(), qPrintable(Messages.join('|')));
        QTreeWidgetItem* corp = Row(List("AccessListView"), "Corp");
        QCOMPARE((QStringList{corp->text(5), corp->text(6), corp->text(8)}),
                 (QStringList{"*.Corp.example", "443", "Allow"}));
        QVERIFY2(!corp->text(7).contains("hidden") && corp->text(7).startsWith("http://u:"),
                 qPrintable(corp->text(7)));
        QCOMPARE(corp->toolTip(7), corp->text(7));

        // Without a target, a Via still in the field is not stored.
        corp->setSelected(true);
        Click(Button("EditAccessButton"));
        Fill(access, {{"ToHostComboBox", ""}, {"ToPortLabeledEdit", ""}});
        QVERIFY(!ruleVia->isEnabled());
        Click(access.SaveButton());
        QVERIFY2(Messages.isEmpty(), qPrintable(Messages.join('|')));
        const TAccessRule rule = (*W->Core().AccessRules.Snapshot())[0];
        QVERIFY(!rule.NamesTarget());
        QCOMPARE(QString::fromStdString(rule.mVia), QString());
    }

    // A port field may be empty while the operator types (typing 8080 into
    // it gives 8080); leaving it, or Save, puts its default back into an
    // empty field and writes a number plainly.
    void PortFieldsArePutRightWhenLeft() {
        Open();
        Show();
        Click(Button("NewProxyButton"));
        QLineEdit* port = Edit(W->ProxyForm(), "PortLabeledEdit");
        port->selectAll();
        QTest::keyClick(port, Qt::Key_Backspace);
        QCOMPARE(port->text(), QString());
        QTest::keyClicks(port, "8080");
        QCOMPARE(port->text(), QString("8080"));
        Leave(port);
        QCOMPARE(port->text(), QString("8080"));
        port->selectAll();
        QTest::keyClick(port, Qt::Key_Backspace);
        Leave(port);
        QCOMPARE(port->text(), QString("1080"));
        for (const char* kept : {"0", "99999", "65535"}) {
            port->setText(kept);
            W->ProxyForm().CommitFields();
            QCOMPARE(port->text(), QString(kept));
        }
        port->setText("00080");
        W->ProxyForm().CommitFields();
        QCOMPARE(port->text(), QString("80"));
        QTest::keyClicks(port, "x-");
        QVERIFY2(port->text() == "80", "digits only");
        W->ProxyForm().close();

        Click(Button("NewMapperButton"));
        for (auto [name, fallback] :
             {std::pair{"OwnPortLabeledEdit", "9000"}, std::pair{"MapPortLabeledEdit", "9001"}}) {
            QLineEdit* edit = Edit(W->MapperForm(), name);
            edit->setText("");
            QCOMPARE(edit->text(), QString());
            W->MapperForm().CommitFields();
            QCOMPARE(edit->text(), QString(fallback));
        }
        W->MapperForm().close();

        Click(Button("NewAccessButton"));
        for (auto [name, fallback] :
             {std::pair{"OwnPortLabeledEdit", "1080"}, std::pair{"RemotePortLabeledEdit", "0"}}) {
            QLineEdit* edit = Edit(W->AccessForm(), name);
            edit->setText("");
            W->AccessForm().CommitFields();
            QCOMPARE(edit->text(), QString(fallback));
        }
        // The target port is optional: empty stays empty.
        QLineEdit* target = Edit(W->AccessForm(), "ToPortLabeledEdit");
        W->AccessForm().CommitFields();
        QCOMPARE(target->text(), QString());
        target->setText("0443");
        W->AccessForm().CommitFields();
        QCOMPARE(target->text(), QString("443"));
        W->AccessForm().close();
    }

    void SpinnerFieldsClampIntoTheirRangesWhenLeft() {
        Open();
        Show();
        Click(Button("NewProxyButton"));
        TProxyForm& dialog = W->ProxyForm();
        struct TCase {
            const char* field;
            const char* typed;
            const char* shown;
        };
        const TCase cases[] = {
            {"QueueLabeledEdit", "9999", "1000"}, {"WaitLabeledEdit", "0", "1"},
            {"BufferLabeledEdit", "2", "4"},      {"LimitLabeledEdit", "5001", "5000"},
            {"BufferLabeledEdit", "", "64"},      {"WaitLabeledEdit", "3600", "3600"},
            {"LimitLabeledEdit", "", "0"},        {"QueueLabeledEdit", "", "15"},
            {"BufferLabeledEdit", "16", "16"}, // "1" alone is below the range
        };
        for (const TCase& c : cases) {
            QLineEdit* edit = Edit(dialog, c.field);
            edit->selectAll();
            if (*c.typed)
                QTest::keyClicks(edit, c.typed);
            else
                QTest::keyClick(edit, Qt::Key_Backspace);
            QVERIFY2(edit->text() == c.typed, "left alone while typing");
            Leave(edit);
            QVERIFY2(edit->text() == c.shown,
                     qPrintable(QString("%1 %2 -> %3").arg(c.field, c.typed, edit->text())));
        }
        // The arrows move by the step, stop at the ends, and show no separator.
        auto* buffer = Find<TUpDown>(dialog, "BufferUpDown");
        Edit(dialog, "BufferLabeledEdit")->setText("4090");
        QTest::mouseClick(buffer->findChildren<QToolButton*>().at(0), Qt::LeftButton);
        QCOMPARE(Edit(dialog, "BufferLabeledEdit")->text(), QString("4094"));
        QTest::mouseClick(buffer->findChildren<QToolButton*>().at(0), Qt::LeftButton);
        QCOMPARE(Edit(dialog, "BufferLabeledEdit")->text(), QString("4096"));
        QTest::mouseClick(buffer->findChildren<QToolButton*>().at(1), Qt::LeftButton);
        QCOMPARE(Edit(dialog, "BufferLabeledEdit")->text(), QString("4092"));

        // What Save stores is the held position.
        Fill(dialog, {{"NameLabeledEdit", "Spin"}, {"HostComboBox", "127.0.0.1"}});
        Edit(dialog, "QueueLabeledEdit")->setText("9999");
        Click(dialog.SaveButton());
        QVERIFY(Messages.isEmpty());
        QCOMPARE(W->Core().ProxyServers.at(0)->mQueue, 1000);
        QCOMPARE(W->Core().ProxyServers.at(0)->mBuffer, 4092);
    }

    void UdpDisablesQueueLimitAndWaitButNeverBuffer() {
        Open();
        TPortMapperSettings udp;
        udp.mName = "Dns";
        udp.mOwnHost = "127.0.0.1";
        udp.mMapHost = "127.0.0.1";
        udp.mTCP = false;
        udp.mUDP = true;
        udp.mQueue = 30;
        W->Core().AddPortMapper(udp, PortMapperRow(udp));
        Show();
        TMapperForm& dialog = W->MapperForm();
        auto enabled = [&](const char* prefix) {
            const bool edit =
                Edit(dialog, (QString(prefix) + "LabeledEdit").toLatin1())->isEnabled();
            const bool upDown =
                Find<TUpDown>(dialog, (QString(prefix) + "UpDown").toLatin1())->isEnabled();
            if (edit != upDown)
                qFatal("%s: edit and up-down differ", prefix);
            return edit;
        };
        auto* twoWay = Find<QCheckBox>(dialog, "TwoWayCheckBox");
        Click(Button("NewMapperButton"));
        QVERIFY(enabled("Queue") && enabled("Limit") && enabled("Wait") && enabled("Buffer"));
        QVERIFY2(!twoWay->isEnabled(), "replies need UDP");
        Combo(dialog, "ProtocolComboBox")->setCurrentIndex(1);
        QVERIFY(!enabled("Queue") && !enabled("Limit") && !enabled("Wait"));
        QVERIFY(enabled("Buffer") && twoWay->isEnabled());
        Combo(dialog, "ProtocolComboBox")->setCurrentIndex(2);
        QVERIFY(enabled("Queue") && enabled("Limit") && enabled("Wait") && twoWay->isEnabled());
        dialog.close();

        List("MapperListView")->topLevelItem(0)->setSelected(true);
        Click(Button("EditMapperButton"));
        QCOMPARE(dialog.windowTitle(), QString("Edit port mapper"));
        QVERIFY2(!enabled("Queue") && !enabled("Limit") && !enabled("Wait"),
                 "a UDP-only mapper opens with them disabled");
        QCOMPARE(Edit(dialog, "QueueLabeledEdit")->text(), QString("30"));
        QVERIFY(!twoWay->isChecked());
        twoWay->setChecked(true);
        Click(dialog.SaveButton());
        QVERIFY(Messages.isEmpty());
        QVERIFY2(W->Core().PortMappers[0]->mQueue == 30, "disabled fields are still stored");
        QVERIFY(W->Core().PortMappers[0]->mTwoWay);
        Click(Button("EditMapperButton"));
        QVERIFY(twoWay->isChecked());
        dialog.close();
    }

    void EditingARunningProxyServerRestartsItAndRenamesItsMonitorRow() {
        Open();
        Show();
        Click(Button("NewProxyButton"));
        TProxyForm& dialog = W->ProxyForm();
        Fill(dialog, {{"NameLabeledEdit", "Office"},
                      {"HostComboBox", "127.0.0.1"},
                      {"PortLabeledEdit", FreePort()}});
        Click(dialog.SaveButton());
        QVERIFY(Messages.isEmpty());
        QVERIFY(Row(List("ProxyListView"), "Office")->isSelected());
        Click(Button("StartButton"));
        TProxyServer& office = *W->Core().ProxyServers.at(0);
        QVERIFY(office.Listening());
        const test::TFd client = test::Connect(office.BoundPort());
        QVERIFY(client.Get() >= 0);
        QVERIFY(WaitFor([&] { return office.mOnline.load() == 1; }));
        W->Core().RefreshMonitor();
        QCOMPARE(Row(List("MonitorListView"), "Office")->text(1), QString("1"));

        Click(Button("EditProxyButton"));
        QCOMPARE(dialog.windowTitle(), QString("Edit proxy server"));
        QCOMPARE(Edit(dialog, "NameLabeledEdit")->text(), QString("Office"));
        QVERIFY(Blocked());
        const QString port = FreePort();
        Fill(dialog, {{"NameLabeledEdit", "Branch"}, {"PortLabeledEdit", port}});
        Combo(dialog, "VersionComboBox")->setCurrentIndex(2);
        Click(dialog.SaveButton());
        QVERIFY(Messages.isEmpty());
        QVERIFY(!dialog.isVisible());
        QVERIFY(!Blocked());
        const QString log = Log();
        const auto stopped = log.indexOf("] [Office] Stopped\n");
        const auto started = log.indexOf("] [Branch] Started\n");
        QVERIFY2(stopped >= 0 && started > stopped, qPrintable(log));
        QVERIFY(log.endsWith("Settings saved\n"));
        QCOMPARE(office.BoundPort(), port.toUShort());
        QVERIFY(!Row(List("MonitorListView"), "Office"));
        QTreeWidgetItem* monitor = Row(List("MonitorListView"), "Branch");
        QVERIFY(monitor);
        QCOMPARE((QStringList{monitor->text(1), monitor->text(2), monitor->text(3),
                              monitor->text(4), monitor->text(5)}),
                 (QStringList{"0", "0", "0", "0 B/s", "0 B"}));
        QTreeWidgetItem* row = Row(List("ProxyListView"), "Branch");
        QVERIFY(row && row->isSelected());
        QCOMPARE(row->text(3), QString("Both"));
        QCOMPARE(Sections(), QStringList{"Branch"});
    }

    void SavingANewEnabledMapperWhileRunningStartsIt() {
        Open();
        TProxyServerSettings idle;
        idle.mName = "Idle";
        idle.mHost = "127.0.0.1";
        idle.mEnable = false;
        W->Core().AddProxyServer(idle, ProxyServerRow(idle));
        Show();
        Click(Button("StartButton"));
        QCOMPARE(Button("StartButton")->text(), QString("S&top"));
        Find<QTabWidget>(*W, "PageControl")->setCurrentIndex(1);
        QTest::mouseDClick(List("MapperListView")->viewport(), Qt::LeftButton, {}, QPoint(20, 200));
        TMapperForm& dialog = W->MapperForm();
        QVERIFY2(dialog.isVisible(), "a double-click on an empty list opens New");
        QCOMPARE(dialog.windowTitle(), QString("New port mapper"));
        Fill(dialog, {{"NameLabeledEdit", "Relay"},
                      {"OwnHostComboBox", "127.0.0.1"},
                      {"OwnPortLabeledEdit", FreePort()},
                      {"MapHostComboBox", "127.0.0.1"}});
        Click(dialog.SaveButton());
        QVERIFY(Messages.isEmpty());
        QCOMPARE(W->Core().PortMappers.size(), std::size_t(1));
        QVERIFY(W->Core().PortMappers[0]->Listening());
        QVERIFY(Log().contains("] [Relay] Started\n"));
        QVERIFY(Row(List("MonitorListView"), "Relay"));
        QCOMPARE(Sections(), (QStringList{"Idle", "Relay"}));
    }

    // Close, the title bar's close and Escape discard the input and unblock
    // the main window; Enter in any field presses Save, with what the fields
    // show once put right.
    void EscapeAndCloseDiscardEnterSaves() {
        Open();
        Show();
        TProxyForm& dialog = W->ProxyForm();
        for (int way = 0; way < 3; ++way) {
            Click(Button("NewProxyButton"));
            QVERIFY(dialog.isVisible());
            QVERIFY(Blocked());
            QVERIFY2(Edit(dialog, "NameLabeledEdit")->text().isEmpty(), "refilled");
            Fill(dialog, {{"NameLabeledEdit", "Draft"}, {"HostComboBox", "127.0.0.1"}});
            if (way == 0)
                Click(dialog.CloseButton());
            else if (way == 1)
                dialog.close(); // what the title bar's close icon does
            else
                QTest::keyClick(Edit(dialog, "NameLabeledEdit"), Qt::Key_Escape);
            QVERIFY(!dialog.isVisible());
            QVERIFY(!Blocked());
            QVERIFY(W->Core().ProxyServers.empty());
            QVERIFY(Messages.isEmpty());
        }
        QVERIFY(Sections().isEmpty());

        int saved = 0;
        for (const char* field : {"NameLabeledEdit", "HostComboBox", "PortLabeledEdit",
                                  "QueueLabeledEdit", "PasswordLabeledEdit"}) {
            Click(Button("NewProxyButton"));
            Fill(dialog, {{"NameLabeledEdit", QString("Keyed %1").arg(saved)},
                          {"HostComboBox", "127.0.0.1"},
                          {"PortLabeledEdit", QString::number(3000 + saved)}});
            // Typed, not yet put right: Enter must store the held number.
            Edit(dialog, "QueueLabeledEdit")->setText("9999");
            QWidget* target = dialog.findChild<QWidget*>(field);
            if (auto* combo = qobject_cast<QComboBox*>(target))
                target = combo->lineEdit();
            QTest::keyClick(target, Qt::Key_Return);
            QVERIFY2(Messages.isEmpty(), qPrintable(Messages.join('|')));
            QVERIFY2(!dialog.isVisible(), field);
            QCOMPARE(W->Core().ProxyServers.size(), std::size_t(++saved));
            QCOMPARE(W->Core().ProxyServers.back()->mQueue, 1000);
        }
    }

    void AccessListCommandsMoveDeleteAndFollowTheSelection() {
        Open();
        int host = 1;
        for (const char* name : {"A", "B", "C"})
            W->Core().AccessRules.Add(
                {name, "0.0.0.0", "1080", "10.0.0." + std::to_string(host++), "0", "Allow", "Yes"});
        W->ListsChanged();
        Show();
        QTreeWidget* list = List("AccessListView");
        QPushButton* up = Button("UpAccessButton");
        QPushButton* down = Button("DownAccessButton");
        QVERIFY(!up->isEnabled() && !down->isEnabled() && !Button("EditAccessButton")->isEnabled());

        list->topLevelItem(0)->setSelected(true);
        QVERIFY(!up->isEnabled() && down->isEnabled());
        QVERIFY(Button("EditAccessButton")->isEnabled() &&
                Button("DeleteAccessButton")->isEnabled());
        list->topLevelItem(0)->setSelected(false);
        list->topLevelItem(2)->setSelected(true);
        QVERIFY(up->isEnabled() && !down->isEnabled());

        Click(up);
        QCOMPARE(Captions(list), (QStringList{"A", "C", "B"}));
        QVERIFY(list->topLevelItem(1)->isSelected());
        QCOMPARE(list->selectedItems().size(), 1);
        QCOMPARE(Sections(), (QStringList{"A", "C", "B"}));
        Click(up);
        QCOMPARE(Captions(list), (QStringList{"C", "A", "B"}));
        QVERIFY(list->topLevelItem(0)->isSelected());
        QCOMPARE(Sections(), (QStringList{"C", "A", "B"}));
        QVERIFY2(!up->isEnabled() && down->isEnabled(), "the moved rule is now the first");
        QVERIFY(Messages.isEmpty());

        // Double-click on a row edits it.
        Find<QTabWidget>(*W, "PageControl")->setCurrentIndex(2);
        const QRect rect = list->visualItemRect(list->topLevelItem(1));
        // A real double-click: the first press selects, the second arrives
        // as the double-click.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
        TAccessForm& dialog = W->AccessForm();
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.windowTitle(), QString("Edit access restriction"));
        QCOMPARE(Edit(dialog, "NameLabeledEdit")->text(), QString("A"));
        QCOMPARE(Combo(dialog, "RemoteHostComboBox")->currentText(), QString("10.0.0.1"));
        Fill(dialog, {{"RemoteHostComboBox", "10.0.0.4"}, {"RemotePortLabeledEdit", "5000"}});
        Find<QCheckBox>(dialog, "EnableCheckBox")->setChecked(false);
        Click(dialog.SaveButton());
        QVERIFY(Messages.isEmpty());
        QVERIFY2(Captions(list) == (QStringList{"C", "A", "B"}), "the edited rule stays second");
        QCOMPARE(list->topLevelItem(1)->text(3), QString("10.0.0.4"));
        QCOMPARE(list->topLevelItem(1)->text(4), QString("5000"));
        QCOMPARE(list->topLevelItem(1)->text(9), QString("No"));
        QVERIFY(list->topLevelItem(1)->isSelected());

        Click(Button("DeleteAccessButton"));
        QCOMPARE(Captions(list), (QStringList{"C", "B"}));
        QCOMPARE(Sections(), (QStringList{"C", "B"}));
        QVERIFY2(Messages.isEmpty(), "no question");
        QVERIFY(!Button("EditAccessButton")->isEnabled());

        // The commands check the selection themselves.
        list->clearSelection();
        for (const char* command : {"EditAccessButton", "DeleteAccessButton", "UpAccessButton"}) {
            Button(command)->setEnabled(true);
            Click(Button(command));
        }
        QCOMPARE(Messages,
                 (QStringList{"No access restriction selected.", "No access restriction selected.",
                              "No access restriction selected."}));
    }

    // Renders each dialog, new and edit, to PNG files for a person to look at.
    void RenderDialogs() {
        const QString dir = qEnvironmentVariable("KESTRUNE_RENDER_DIR");
        if (dir.isEmpty())
            QSKIP("KESTRUNE_RENDER_DIR not set");
        QDir().mkpath(dir);
        Open();
        TProxyServerSettings p;
        p.mName = "Office gateway";
        p.mHost = "192.168.100.200";
        p.mPort = 65535;
        p.mUser = "operator";
        p.mPass = "secret";
        p.mQueue = 1000;
        p.mBuffer = 4096;
        p.mWait = 3600;
        p.mLimit = 5000;
        p.mFour = true;
        p.mHTTP = true;
        p.mOutHost = "same";
        p.mVia = "socks5://operator:secret@[2001:db8::100]:1080";
        W->Core().AddProxyServer(p, ProxyServerRow(p));
        TPortMapperSettings m;
        m.mName = "Mail relay";
        m.mOwnHost = "0.0.0.0";
        m.mOwnPort = 25;
        m.mMapHost = "192.168.100.200";
        m.mMapPort = 2525;
        m.mUDP = true;
        m.mOutHost = "192.168.100.201";
        W->Core().AddPortMapper(m, PortMapperRow(m));
        W->Core().AccessRules.Add({"Lan only", "0.0.0.0", "1080", "192.168.100.200", "65535",
                                   "Allow", "Yes", "*.intranet.example.com", "65535",
                                   "http://operator:secret@proxy.example.com:3128"});
        W->ListsChanged();
        Show();
        auto save = [&](TEntryDialog& dialog, const QString& file) {
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            for (int scale : {1, 2})
                QVERIFY(Render(&dialog, scale)
                            .save(QString("%1/%2-%3x.png").arg(dir, file).arg(scale)));
            dialog.close();
        };
        Click(Button("NewProxyButton"));
        save(W->ProxyForm(), "dialog-proxy-new");
        List("ProxyListView")->topLevelItem(0)->setSelected(true);
        Click(Button("EditProxyButton"));
        save(W->ProxyForm(), "dialog-proxy-edit");
        Click(Button("NewMapperButton"));
        save(W->MapperForm(), "dialog-mapper-new");
        List("MapperListView")->topLevelItem(0)->setSelected(true);
        Click(Button("EditMapperButton"));
        save(W->MapperForm(), "dialog-mapper-edit");
        Click(Button("NewAccessButton"));
        save(W->AccessForm(), "dialog-access-new");
        List("AccessListView")->topLevelItem(0)->setSelected(true);
        Click(Button("EditAccessButton"));
        save(W->AccessForm(), "dialog-access-edit");
    }
};

QTEST_MAIN(DialogsTest)
#include "DialogsTest.moc"
