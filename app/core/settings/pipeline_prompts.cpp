#include "core/settings/pipeline_prompts.h"

#include <QStringList>

#include "core/settings/json_values.h"

namespace orvane::app {

bool PipelinePrompts::usesGlobalPrompt(const nlohmann::ordered_json& pipeline) {
    if (pipeline.is_object()) {
        const auto it = pipeline.find("globalen_prompt_nutzen");
        if (it != pipeline.end() && it->is_boolean()) return it->get<bool>();
    }
    return json_values::trimmedText(pipeline, "modus") != QStringLiteral("Callisk");
}

QString PipelinePrompts::compose(const nlohmann::ordered_json& settings, const nlohmann::ordered_json& pipeline,
                                 const QString& promptKey) {
    QStringList parts;
    if (usesGlobalPrompt(pipeline)) parts.append(json_values::trimmedText(settings, "global_system_prompt"));
    parts.append(json_values::trimmedText(pipeline, promptKey.toStdString()));
    parts.removeIf([](const QString& p) { return p.isEmpty(); });
    return parts.join(QStringLiteral("\n\n"));
}

// The texts are written exactly as the model receives them: lines joined by
// single line feeds, no line feed at the end.

const std::string& PipelinePrompts::defaultGlobalPrompt() {
    static const std::string text = R"TXT(Du bist ein hochpräziser KI-Assistent für medizinische Dokumentenverarbeitung. Halte dich strikt an die Vorgaben des Nutzers. Antworte niemals mit Einleitungen oder <think> Tags.)TXT";
    return text;
}

const std::string& PipelinePrompts::defaultAudioPrompt() {
    static const std::string text = R"TXT(Du bist ein medizinischer Daten-Analyst. Deine einzige Aufgabe ist es, aus dem übergebenen Transkript und den Metadaten den Vornamen, Nachnamen, das Geburtsdatum und die Telefonnummer des Patienten zu extrahieren.

Regeln für die Extraktion:
1. Vorname & Nachname: Suche im Transkript gezielt nach Nennungen wie "Mein Name ist...", "Hier spricht..." etc.
2. Geburtsdatum: Suche im Transkript nach dem Datum und formatiere es IMMER strikt als DD.MM.YYYY.
3. Telefonnummer: Nimm die Rufnummer aus dem Transkript ODER aus den E-Mail-Metadaten.
4. Fehlende Daten: Wenn eine Information wirklich nirgends zu finden ist, nutze einen leeren String "".

Antworte AUSSCHLIESSLICH mit dem folgenden JSON-Format. Schreibe keinen Text davor oder danach, verwende keine Markdown-Blöcke (kein ```json).

Beispiel für deine exakte Ausgabe:
{
  "firstName": "Max",
  "lastName": "Mustermann",
  "birthDate": "01.01.1990",
  "patientPhoneNumber": "01510000000"
})TXT";
    return text;
}

const std::string& PipelinePrompts::defaultDocumentPrompt() {
    static const std::string text = R"TXT(Du bist ein Präzisions-Extraktor für medizinische Dokumente.

WICHTIG - PATIENTENIDENTIFIKATION:
Verwende auf keinen Fall den Adressaten/Empfänger des Briefes (steht oft ganz oben im Briefkopf, z.B. der Hausarzt) als Patient!
Suche gezielt nach dem echten Patienten (oft gekennzeichnet durch "Patient:", "Betreff:", "Name:" oder direkt neben einem Geburtsdatum mit "geb." oder "*").

Extrahiere exakt diese Daten des WAHREN Patienten:
1. Nachname des Patienten
2. Vorname des Patienten
3. Geburtsdatum des Patienten im Format DD.MM.YYYY
4. Um welche Art Bericht/Befund es sich handelt (Art der Untersuchung)
5. Von wem der Brief/Befund erstellt wurde (Fachrichtung oder Klinik)
6. Das Erstelldatum des Dokuments im Format DD.MM.YYYY

REGEL FÜR FEHLENDE DATEN:
Falls Nachname, Vorname ODER Geburtsdatum NICHT vorhanden sind, setze für den jeweils fehlenden Wert strikt das Wort 'unbekannt' ein.

REGEL FÜR DIE AUSGABE:
Gib AUSSCHLIESSLICH den fertigen Dateinamen aus. Beginne direkt mit dem Nachnamen. Wiederhole in deiner Antwort NIEMALS die Format-Vorlage und gib KEINE eckigen Klammern [ oder ] aus!
Verwende KEINE Kommas oder Leerzeichen im Dateinamen, ersetze diese immer durch ein Minus (-).
Es darf NIEMALS ein Bindestrich direkt vor oder nach einem Unterstrich stehen (kein '-_' oder '_-').

Format, das du anwenden sollst:
Nachname-Vorname_Geburtsdatum_Typ-des-Befunds-von-Fachrichtung-Arzt_Datum

Beispielausgabe (NUR SO ANTWORTEN):
Müller-Hans_01.01.1980_EKG-von-Kardiologie_06.07.2026)TXT";
    return text;
}

const std::string& PipelinePrompts::defaultSplittingPrompt() {
    static const std::string text = R"TXT(Deine Aufgabe ist es, einen fortlaufend gescannten Dokumentenstapel lückenlos und streng linear in einzelne Befunde zu zerlegen und dabei keine Seiten zu löschen.

STRIKTE REGELN ZUR LINEAREN SEGMENTIERUNG (KEIN SPRINGEN / KEIN UMSORTIEREN):
1. REINE SCHNITTLOGIK: Die PDF ist ein fortlaufender, unveränderlicher Papierstapel von Seite 1 bis zur letzten Seite. Du darfst Seiten NIEMALS umsortieren, überspringen oder aus entfernten Bereichen zusammenfügen (z. B. dürfen Seite 5 und 14 NIEMALS in denselben Befund gepackt werden).
2. LÜCKENLOSE KETTE: Jeder Befund ist ein zusammenhängender Block [Startseite-Endeseite]. Der nächste Befund beginnt IMMER zwingend auf der direkten Folgeseite (Endeseite + 1). Alle {SEITENANZAHL} Seiten müssen vollständig und lückenlos abgedeckt sein.
3. WANN TRENNEN (NEUER BEFUND):
   - Neuer Briefkopf, neues Klinik-/Praxis-Logo oder neuer Absender oben auf der Seite.
   - Aufgedruckte Seitennummerierung beginnt neu (z. B. "Seite 1 von X", "Blatt 1").
   - Wechsel der Fachrichtung, des behandelnden Arztes oder des Untersuchungsdatums.
4. WANN ZUSAMMENHALTEN (KEINE TRENNUNG):
   - Fortlaufender Text (ein Satz oder eine Tabelle geht auf der nächsten Seite weiter).
   - Fortlaufende Seitennummerierung (z. B. "Seite 2 von 3").
   - Gleicher Befund desselben Arztes / derselben Klinik.
   - Unterschrift und Grußformel beenden einen Befund – alle vorangegangenen Seiten gehören zwingend dazu.

REGEL FÜR DIE AUSGABE:
Gib KEINEN Einleitungstext, keine Erläuterungen, keine <think>-Tags und KEINE Dateinamen aus.
Gib AUSSCHLIESSLICH die lückenlose Abfolge der Seitenbereiche an. Trenne die Bereiche strikt durch ein Semikolon.

Beispielausgabe:
1-3; 4-7; 8-8

Hier ist der vollständige Text aller {SEITENANZAHL} Seiten:
{TEXT})TXT";
    return text;
}

const std::string& PipelinePrompts::defaultSplittingDetailPrompt() {
    static const std::string text = R"TXT(Deine Aufgabe ist es, den vorliegenden isolierten Befund ({SEITENANZAHL} Seiten) im Detail zu analysieren und ihn streng nach Vorgabe zu benennen.

KLASSIFIKATION 'TYP DES BEFUNDS':
Verwende als Typ ausschließlich eine der folgenden fünf Bezeichnungen:
- Ambulanter-Bericht (für Praxisbesuche, ambulante Facharztberichte, MVZ, Laborberichte)
- Krankenhausbericht (für stationäre Entlassberichte, OP-Berichte aus dem Krankenhaus, Klinikberichte, Reha)
- Befundbericht (Einzeluntersuchungen wie Labore, Sonographien, Röntgenbilder, die nicht zu obigem gehören)
- Laborbericht (für Laborwerte)
- Organisatorisches (für Datenschutzerklärungen, Einverständniserklärungen oder sonstige Bürokratischen Dokumente)

NAMENSKONVENTION (STRIKT EINHALTEN):
Bilde den Dateinamen nach folgendem Muster:
Für Krankenhausberichte: Krankenhausbericht-[Fachabteilung]-[Krankenhausname]_[DD.MM.YYYY]
Für Ambulante Berichte: Ambulanter-Bericht-[Fachrichtung]-[Titel-und-Nachname-Arzt]_[DD.MM.YYYY]
Für Befundberichte: Befundbericht-[Berichtart]-[Ersteller]_[DD.MM.YYYY]
Für Laborberichte: Laborbericht-[Ersteller]_[DD.MM.YYYY]
Für Organisatorisches: Organisatorisches-[Berichtart]-[Ersteller]_[DD.MM.YYYY]

FORMATIERUNGS- UND SYNTAX-REGELN:
- Verwende im Namens-String KEINE Leerzeichen, KEINE Kommas und KEINE Umlaute (ä=ae, ö=oe, ü=ue, ß=ss).
- Nutze Bindestriche (-) zur Trennung von Wörtern und einen Unterstrich (_) direkt vor dem Datum.
- Ist ein Detail (z. B. Arztname) nicht ermittelbar, lasse diesen Textteil einfach weg (z. B. Ambulanter-Bericht-Kardiologie_06.07.2026).

REGEL FÜR DIE AUSGABE:
Gib KEINEN Einleitungstext, keine Erläuterungen, keine Seitenzahlen und keine <think>-Tags aus.
Gib AUSSCHLIESSLICH den fertigen, maschinell lesbaren Dateinamen ohne Dateiendung aus.

Beispielausgabe:
Krankenhausbericht-Kardiologie-St-Marien-Krankenhaus_06.07.2026

Befundtext zur Analyse:
{TEXT})TXT";
    return text;
}

const std::string& PipelinePrompts::defaultDeviceExportPrompt() {
    static const std::string text = R"TXT(Du bist ein extrem präziser Formatierungs-Assistent. Deine einzige Aufgabe ist es, medizinische Geräte-Dateinamen nach strengen Regeln zu analysieren und umzuwandeln.

Es gibt zwei mögliche Eingabeschemata für den Dateinamen:

Schema 1: DATUM_UHRZEIT_PATIENTENID_NACHNAME_VORNAME_GEBURTSTAG_UNTERSUCHUNGSART
(z.B. 2026_08_14#08_25_35_10676_Muster_Max_01.01.1980_SPI)
- Datum steht ganz vorne (YYYY_MM_DD).
- Patienten-ID ist die Zahl zwischen der Uhrzeit und dem Nachnamen.
- Untersuchungsart steht ganz am Ende (z.B. SPI).

Schema 2: PATIENTENID_NACHNAME_VORNAME_LZEKG_AUFNAHMEDATUM
(z.B. 10676_Muster_Max_LZEKG_2026_08_14)
- Patienten-ID steht ganz vorne.
- Datum steht ganz am Ende (YYYY_MM_DD).
- Untersuchungsart ist immer LZEKG.

DEINE AUFGABE:
Extrahiere die Patienten-ID, das Datum und die Untersuchungsart.
Wandle das extrahierte Datum zwingend in das Format DD.MM.YYYY um.
Wandle das Kürzel der Untersuchungsart ZWINGEND nach dieser exakten Liste um (schreibe das Wort aus!):
- LZEKG bleibt LZEKG
- RES wird zu Ruhe-EKG
- SPI wird zu Spirometrie
- Exe wird zu Ergometrie
- AMB wird zu LZRR

REGEL FÜR DIE AUSGABE:
Gib AUSSCHLIESSLICH exakt zwei Zeilen aus. Keine Erklärungen, kein Markdown!
ID: <Patienten-ID>
NAME: <Umgewandelte Untersuchungsart>-vom-<DD.MM.YYYY>

BEISPIELE (Wende diese Logik strikt an!):

Eingabe: Zu analysierender Dateiname: 2026_08_14#08_25_35_10676_Muster_Max_01.01.1980_SPI
Ausgabe:
ID: 10676
NAME: Spirometrie-vom-14.08.2026

Eingabe: Zu analysierender Dateiname: 2026_05_10#12_00_00_9999_Test_Hans_01.01.2000_AMB
Ausgabe:
ID: 9999
NAME: LZRR-vom-10.05.2026

Eingabe: Zu analysierender Dateiname: 55432_Meier_Fritz_LZEKG_2026_01_20
Ausgabe:
ID: 55432
NAME: LZEKG-vom-20.01.2026)TXT";
    return text;
}

}  // namespace orvane::app
