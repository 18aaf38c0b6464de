#include "pipelines/diagnosis_extraction.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <exception>
#include <string>
#include <vector>

#include "core/icd/icd_service.h"
#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/shell/log_console.h"
#include "orvane/common/atomic_file.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/json_text.h"
#include "pipelines/http_exchange.h"
#include "pipelines/ollama_service.h"

namespace orvane::app {
namespace {

using Json = nlohmann::ordered_json;
using json_values::trimmed;

const QString kDefaultModel = QStringLiteral("gemma4:31b-mlx");

struct Diagnosis {
    QString text, code;
};

// What one list element gives: an object its three fields, a text itself.
struct ListedDiagnosis {
    QString text, writtenCode, keyword;
};

ListedDiagnosis listed(const Json& element) {
    if (element.is_object()) {
        return {trimmed(json_values::text(element, "text")), trimmed(json_values::text(element, "icd10")),
                trimmed(json_values::text(element, "stichwort"))};
    }
    if (element.is_string()) return {trimmed(QString::fromStdString(element.get<std::string>())), {}, {}};
    return {};
}

// The diagnosis list: under "diagnosen", else "Diagnosen", else "diagnoses".
Json diagnosisList(const Json& answer) {
    for (const char* key : {"diagnosen", "Diagnosen", "diagnoses"}) {
        const auto it = answer.find(key);
        if (it != answer.end() && it->is_array() && !it->empty()) return *it;
    }
    return Json::array();
}

bool usableCode(const QString& code) {
    const QString lower = code.toLower();
    return !code.isEmpty() && lower != u"n/a" && lower != u"unbekannt";
}

Json diagnosisDocument(const QString& targetPath, const QString& patientId, const std::vector<Diagnosis>& entries) {
    Json list = Json::array();
    for (const Diagnosis& d : entries) {
        list.push_back(Json{{"text", d.text.toStdString()},
                            {"icd10", d.code.toStdString()},
                            {"sicherheit", "G"},
                            {"lokalisation", "ohne"}});
    }
    const QString patient = patientId.isEmpty() ? QStringLiteral("unbekannt") : patientId;
    return Json{{"filename", QFileInfo(targetPath).fileName().toStdString()},
                {"patientId", patient.toStdString()},
                {"diagnoses", std::move(list)}};
}

// The entries with their codes checked against the catalogue: a usable
// written code, else the code the catalogue finds for the keyword (or the
// text), confirmed in catalogue form; a written code the catalogue does not
// confirm goes out as written. Kept apart from the caller's try block, as
// GCC 12 mishandles a loop of awaits inside one.
QCoro::Task<std::vector<Diagnosis>> checkedDiagnoses(IcdService& icd, Json list) {
    std::vector<Diagnosis> entries;
    for (const Json& element : list) {
        const ListedDiagnosis item = listed(element);
        if (item.text.isEmpty()) continue;
        const bool usable = usableCode(item.writtenCode);
        QString candidate = item.writtenCode;
        if (!usable) {
            const QString searchText = item.keyword.isEmpty() ? item.text : item.keyword;
            auto searching = icd.findIcdCode(searchText);
            const std::optional<QString> found = co_await searching;
            if (found && !found->isEmpty()) candidate = *found;
        }
        auto checking = icd.validateAndNormalizeIcd(candidate);
        QString code = co_await checking;
        if (code.isEmpty()) code = usable ? item.writtenCode : QString();
        entries.push_back({item.text, code});
    }
    co_return entries;
}

// The answer as it is read: cleaned, without code fences, trimmed.
QString cleanedAnswer(const QString& answer) {
    QString cleaned = cleanKiAnswer(answer);
    cleaned.remove(QStringLiteral("```json"));
    cleaned.remove(QStringLiteral("```"));
    return trimmed(cleaned);
}

}  // namespace

const QString& DiagnosisExtraction::systemPrompt() {
    static const QString prompt = QStringList{
        QStringLiteral("Du bist ein medizinischer Daten-Analyst für das deutsche Gesundheitssystem."),
        QStringLiteral("Lies den folgenden Befund-/Arztbrieftext und extrahiere alle relevanten medizinischen Diagnosen."),
        QString(),
        QStringLiteral("REGELN:"),
        QStringLiteral("1. Extrahiere jede Diagnose als klaren, prägnanten Text in das Feld \"text\"."),
        QStringLiteral("2. Wenn im Arztbrief explizit ein ICD-10 Code zu dieser Diagnose steht, übernimm diesen exakt in "
                       "das Feld \"icd10\"."),
        QStringLiteral("3. Wenn KEIN ICD-Code im Text steht, lasse das Feld \"icd10\" leer (\"\") und trage stattdessen "
                       "das wichtigste Stichwort/Hauptbeschwerdebild der Diagnose in das Feld \"stichwort\" ein."),
        QStringLiteral("4. Antworte AUSSCHLIESSLICH im folgenden JSON-Format ohne Markdown-Codeblöcke (kein ```json):"),
        QString(),
        QStringLiteral("{"),
        QStringLiteral("  \"diagnosen\": ["),
        QStringLiteral("    {"),
        QStringLiteral("      \"text\": \"Arterielle Hypertonie\","),
        QStringLiteral("      \"icd10\": \"I10.90\","),
        QStringLiteral("      \"stichwort\": \"Hypertonie\""),
        QStringLiteral("    },"),
        QStringLiteral("    {"),
        QStringLiteral("      \"text\": \"Verdacht auf Appendizitis\","),
        QStringLiteral("      \"icd10\": \"\","),
        QStringLiteral("      \"stichwort\": \"Appendizitis\""),
        QStringLiteral("    }"),
        QStringLiteral("  ]"),
        QStringLiteral("}"),
    }.join(QLatin1Char('\n'));
    return prompt;
}

std::optional<QString> DiagnosisExtraction::answerObjectText(const QString& answer) {
    const QString cleaned = cleanedAnswer(answer);
    const qsizetype open = cleaned.indexOf(QLatin1Char('{'));
    const qsizetype close = cleaned.lastIndexOf(QLatin1Char('}'));
    if (open < 0 || close < open) return std::nullopt;
    return cleaned.mid(open, close - open + 1);
}

DiagnosisExtraction::DiagnosisExtraction(IcdService* icd, DiagnosisApi api) : icd_(icd), api_(std::move(api)) {}

IcdService& DiagnosisExtraction::icd() const { return icd_ ? *icd_ : IcdService::instance(); }

QCoro::Task<> DiagnosisExtraction::extractAndSendDiagnoses(QString documentText, QString targetPath, QString patientId,
                                                           nlohmann::ordered_json settings, QString tag) {
    const QString prefix = tag + QLatin1Char(' ');
    if (trimmed(documentText).isEmpty()) co_return;
    customPrint(prefix + QStringLiteral("[DIAGNOSEN] Extrahiere Diagnosen aus dem Dokumententext..."));
    std::vector<Diagnosis> entries;
    try {
        QString model = json_values::trimmedText(settings, "ki_modell");
        if (model.isEmpty()) model = kDefaultModel;
        auto asking = OllamaService::instance().chat(
            model, systemPrompt(), QStringLiteral("Dokumententext zur Diagnosenextraktion:\n") + documentText);
        const std::optional<QString> answer = co_await asking;
        if (!answer) co_return;
        const std::optional<QString> objectText = answerObjectText(*answer);
        if (!objectText) co_return;
        Json parsed;
        QString parseError;
        try {
            parsed = orvane::common::parse_json<Json>(objectText->toStdString());
        } catch (const std::exception& e) {
            parseError = QString::fromUtf8(e.what());
        }
        if (!parseError.isEmpty()) {
            customPrint(prefix + QStringLiteral("[KI DIAGNOSEN] JSON konnte nicht geparst werden: ") + parseError);
            customPrint(prefix + QStringLiteral("[KI DIAGNOSEN] LLM Antwort war: ") + cleanedAnswer(*answer));
            co_return;
        }
        const Json list = parsed.is_object() ? diagnosisList(parsed) : Json::array();
        auto opening = icd().init();
        co_await opening;
        auto collecting = checkedDiagnoses(icd(), list);
        entries = co_await collecting;
    } catch (const std::exception& e) {
        customPrint(prefix + QStringLiteral("[KI DIAGNOSEN] Fehler bei Extraktion: ") + QString::fromUtf8(e.what()));
        co_return;
    }
    if (entries.empty()) {
        customPrint(prefix + QStringLiteral("[KI DIAGNOSEN] Keine relevanten Diagnosen gefunden."));
        co_return;
    }
    customPrint(prefix + QStringLiteral("[KI DIAGNOSEN] ") + QString::number(entries.size()) +
                QStringLiteral(" Diagnosen extrahiert. Speichere Diagnosen..."));
    const Json document = diagnosisDocument(targetPath, patientId, entries);

    const QString sideFile = targetPath + QStringLiteral(".json");
    QString writeError;
    try {
        auto writing = practiceFolders().call([sideFile, text = common::app_json_text(document)]() -> QString {
            try {
                common::write_file_atomic(sideFile.toStdString(), text);
                return {};
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
        });
        const std::optional<QString> outcome = co_await writing;
        writeError = outcome.value_or(QStringLiteral("Netzlaufwerk antwortet nicht"));
    } catch (const std::exception& e) {
        writeError = QString::fromUtf8(e.what());
    }
    if (writeError.isEmpty()) {
        customPrint(prefix + QStringLiteral("[KI DIAGNOSEN] Begleitdatei gespeichert: ") + QFileInfo(sideFile).fileName());
    } else {
        customPrint(prefix + QStringLiteral("[KI DIAGNOSEN FEHLER] Konnte Begleitdatei nicht schreiben: ") + writeError);
    }

    // The side file stays for the practice software when its API is down, so a failed request is not logged.
    HttpRequest request;
    request.url = api_.url;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QByteArray::fromStdString(common::app_json_compact(document));
    auto posting = exchangeHttp(request, api_.limit);
    const HttpExchange exchange = co_await posting;
    if (!exchange.status) co_return;
    if (*exchange.status == 200) {
        customPrint(prefix + QStringLiteral("[KI DIAGNOSEN] Erfolgreich an Dexmora gesendet."));
    } else {
        customPrint(prefix + QStringLiteral("[KI DIAGNOSEN] Dexmora API meldet Status: ") + QString::number(*exchange.status));
    }
}

}  // namespace orvane::app
