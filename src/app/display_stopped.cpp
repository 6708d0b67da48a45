#include "app/display_stopped.hpp"

#include <array>

#include "base/json_parse.hpp"
#include "config/file_io.hpp"

namespace zoduraz::app {

namespace {

// What holds while the window is up: no web process runs, so nothing can
// end the program. What a new load risks: WebKit ends the whole program
// when a web process it starts dies before it has said who it is.
constexpr std::array<StoppedLanguage, 7> kLanguages{{
    {"en",
     {"The display keeps stopping",
      "{title} loaded its display again {count} times in a row, and each time it stopped responding or ended "
      "before it ran steadily, so it is not loaded again by itself. The connections to the consoles stay as they "
      "are while this window is shown.\n\n"
      "Load the display again to try once more. If it keeps stopping, close {title} and start it again; if it "
      "still does, restart the computer, install the program again and send its log to support:\n{log}\n\n"
      "A display that fails the moment it starts (as it can after the system's web engine was updated while the "
      "program runs) ends {title}, and the connections to the consoles with it.",
      "Load the display again"}},
    {"de",
     {"Die Anzeige bleibt immer wieder stehen",
      "{title} hat seine Anzeige {count}-mal hintereinander neu geladen, und jedes Mal reagierte sie nicht mehr "
      "oder endete, bevor sie stabil lief. Sie wird deshalb nicht mehr von selbst geladen. Die Verbindungen zu den "
      "Mischpulten bleiben bestehen, solange dieses Fenster angezeigt wird.\n\n"
      "Laden Sie die Anzeige neu, um es noch einmal zu versuchen. Bleibt sie weiter stehen, schließen Sie {title} "
      "und starten Sie es erneut; hilft das nicht, starten Sie den Computer neu, installieren Sie das Programm "
      "erneut und senden Sie sein Protokoll an den Support:\n{log}\n\n"
      "Eine Anzeige, die schon beim Start versagt (etwa nachdem die Web-Engine des Systems bei laufendem Programm "
      "aktualisiert wurde), beendet {title} und mit ihm die Verbindungen zu den Mischpulten.",
      "Anzeige neu laden"}},
    {"es",
     {"La pantalla se sigue deteniendo",
      "{title} ha vuelto a cargar su pantalla {count} veces seguidas, y cada vez dejó de responder o se cerró "
      "antes de funcionar de forma estable, por lo que ya no se vuelve a cargar por sí sola. Las conexiones con "
      "las mesas de mezclas se mantienen mientras se muestre esta ventana.\n\n"
      "Vuelva a cargar la pantalla para intentarlo otra vez. Si se sigue deteniendo, cierre {title} e inícielo de "
      "nuevo; si aun así ocurre, reinicie el ordenador, vuelva a instalar el programa y envíe su registro al "
      "soporte:\n{log}\n\n"
      "Una pantalla que falla en el mismo momento de iniciarse (como puede ocurrir si el motor web del sistema se "
      "actualizó con el programa en marcha) cierra {title} y, con él, las conexiones con las mesas de mezclas.",
      "Volver a cargar la pantalla"}},
    {"fr",
     {"L’affichage s’arrête sans cesse",
      "{title} a rechargé son affichage {count} fois de suite, et chaque fois il a cessé de répondre ou s’est "
      "arrêté avant de fonctionner de façon stable ; il n’est donc plus rechargé de lui-même. Les connexions aux "
      "consoles de mixage restent telles quelles tant que cette fenêtre est affichée.\n\n"
      "Rechargez l’affichage pour essayer encore une fois. S’il s’arrête encore, fermez {title} et relancez-le ; "
      "si cela persiste, redémarrez l’ordinateur, réinstallez le programme et envoyez son journal au "
      "support :\n{log}\n\n"
      "Un affichage qui échoue dès son démarrage (ce qui peut arriver quand le moteur web du système a été mis à "
      "jour pendant que le programme tourne) arrête {title}, et avec lui les connexions aux consoles de mixage.",
      "Recharger l’affichage"}},
    {"it",
     {"La visualizzazione continua a interrompersi",
      "{title} ha ricaricato la visualizzazione {count} volte di seguito, e ogni volta ha smesso di rispondere o si "
      "è chiusa prima di funzionare in modo stabile; per questo non viene più ricaricata da sola. I collegamenti "
      "con i mixer restano come sono finché questa finestra è visibile.\n\n"
      "Ricaricare la visualizzazione per riprovare. Se continua a interrompersi, chiudere {title} e avviarlo di "
      "nuovo; se succede ancora, riavviare il computer, reinstallare il programma e inviare il suo registro "
      "all’assistenza:\n{log}\n\n"
      "Una visualizzazione che non riesce già all’avvio (come può accadere dopo un aggiornamento del motore web "
      "del sistema con il programma in funzione) chiude {title}, e con esso i collegamenti con i mixer.",
      "Ricarica la visualizzazione"}},
    {"nl",
     {"De weergave blijft stoppen",
      "{title} heeft zijn weergave {count} keer achter elkaar opnieuw geladen, en telkens reageerde die niet meer "
      "of stopte voordat hij stabiel draaide; daarom wordt hij niet meer vanzelf geladen. De verbindingen met de "
      "mengtafels blijven zoals ze zijn zolang dit venster wordt getoond.\n\n"
      "Laad de weergave opnieuw om het nog eens te proberen. Blijft hij stoppen, sluit {title} dan en start het "
      "opnieuw; gebeurt het nog steeds, herstart dan de computer, installeer het programma opnieuw en stuur het "
      "logbestand naar de ondersteuning:\n{log}\n\n"
      "Een weergave die al bij het starten mislukt (wat kan gebeuren nadat de webengine van het systeem is "
      "bijgewerkt terwijl het programma draait) beëindigt {title}, en daarmee de verbindingen met de mengtafels.",
      "Weergave opnieuw laden"}},
    {"pt",
     {"A apresentação continua a parar",
      "{title} carregou de novo a sua apresentação {count} vezes seguidas, e de cada vez ela deixou de responder "
      "ou terminou antes de funcionar de forma estável, por isso já não é carregada de novo por si. As ligações às "
      "mesas de mistura mantêm-se enquanto esta janela estiver à vista.\n\n"
      "Carregue a apresentação de novo para tentar outra vez. Se continuar a parar, feche {title} e inicie-o de "
      "novo; se ainda acontecer, reinicie o computador, instale o programa de novo e envie o seu registo ao "
      "suporte:\n{log}\n\n"
      "Uma apresentação que falha logo ao iniciar (como pode acontecer depois de o motor web do sistema ter sido "
      "atualizado com o programa a funcionar) termina {title}, e com ele as ligações às mesas de mistura.",
      "Carregar a apresentação de novo"}},
}};

void replace_all(std::string& text, std::string_view what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::span<const StoppedLanguage> stopped_languages() { return kLanguages; }

const StoppedTexts& stopped_texts(std::string_view code) {
    for (const auto& language : kLanguages)
        if (code == language.code) return language.texts;
    return kLanguages.front().texts;
}

std::string stopped_body(const StoppedTexts& texts, const std::string& title, int count, const std::string& log) {
    std::string body = texts.body;
    replace_all(body, "{title}", title);
    replace_all(body, "{count}", std::to_string(count));
    replace_all(body, "{log}", log);
    return body;
}

std::string stored_language(const std::filesystem::path& file) {
    std::string text;
    if (config::read_whole_file(file, text) != 0) return {};
    auto doc = base::parse_json(text);
    if (!doc || !doc->is_object()) return {};
    auto lang = doc->find("lang");
    return lang != doc->end() && lang->is_string() ? lang->get<std::string>() : std::string{};
}

}  // namespace zoduraz::app
