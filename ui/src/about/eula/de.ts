import type { EulaText } from './types';

const de: EulaText = {
  intro: [
    'Diese Endbenutzer-Lizenzvereinbarung (die „Vereinbarung“) ist ein rechtlicher Vertrag zwischen Ihnen, als Einzelperson oder im Namen der Organisation, die Sie vertreten (der „Lizenznehmer“), und Ostraval (der „Lizenzgeber“), dem Hersteller von Korvane Zoduraz.',
    'Bitte lesen Sie diese Vereinbarung sorgfältig, bevor Sie die Software installieren oder verwenden. Mit dem Installieren, Kopieren oder Verwenden der Software erklären Sie sich mit ihren Bedingungen einverstanden. Wenn Sie nicht einverstanden sind, installieren und verwenden Sie die Software nicht.',
  ],
  sections: [
    {
      title: '1. BEGRIFFSBESTIMMUNGEN',
      body: [
        '„Software“ bezeichnet Korvane Zoduraz in ausführbarer Form, einschließlich der Bedienoberfläche, der eingebetteten Dokumente, der Benutzerhandbücher, der Updates und aller Begleitmaterialien, die der Lizenzgeber bereitstellt.',
        '„Drittkomponenten“ bezeichnet die Open-Source-Bibliotheken, Schriften und sonstigen Bestandteile, die mit der Software ausgeliefert werden und im Info-Dialog unter den Drittanbieter-Lizenzen aufgeführt sind.',
      ],
    },
    {
      title: '2. LIZENZGEWÄHRUNG',
      body: [
        'Nach Maßgabe dieser Vereinbarung gewährt der Lizenzgeber dem Lizenznehmer eine nicht ausschließliche, nicht übertragbare Lizenz, die Software auf Computern, die der Lizenznehmer besitzt oder kontrolliert, zu installieren und zu verwenden, um Audiomischpulte zu steuern und Audio im eigenen Betrieb des Lizenznehmers zu mischen.',
        'Der Lizenznehmer darf die Software nur kopieren, soweit es für die Installation und die Datensicherung nötig ist. Jede Kopie muss die Urheberrechtsvermerke des Lizenzgebers unverändert enthalten.',
      ],
    },
    {
      title: '3. EINSCHRÄNKUNGEN',
      body: [
        'Der Lizenznehmer darf die Software weder verkaufen, vermieten, verleasen oder unterlizenzieren noch Dritten zugänglich machen oder als gehosteten Dienst anbieten, soweit diese Vereinbarung es nicht erlaubt.',
        'Der Lizenznehmer darf die Software weder verändern, übersetzen, dekompilieren, disassemblieren noch ihren Aufbau zurückentwickeln, außer wo und soweit das anwendbare Recht dies trotz dieser Einschränkung ausdrücklich erlaubt.',
      ],
    },
    {
      title: '4. EIGENTUM UND DRITTKOMPONENTEN',
      body: [
        'Die Software wird lizenziert, nicht verkauft. Alle Rechte an der Software, einschließlich aller Rechte des geistigen Eigentums, verbleiben beim Lizenzgeber. Produktnamen und Logos sind Marken ihrer Inhaber.',
        'Für Drittkomponenten gelten deren eigene Lizenzen, die für diese Komponenten Vorrang vor dieser Vereinbarung haben. Nichts in dieser Vereinbarung schränkt die Rechte ein, die diese Lizenzen gewähren.',
      ],
    },
    {
      title: '5. UPDATES',
      body: [
        'Der Lizenzgeber kann Updates bereitstellen. Die Software sucht beim Start und auf Anforderung nach einer neueren Version und installiert ein Update nur, wenn der Bediener es verlangt und die SHA-256-Prüfsumme des Updates stimmt. Für Updates gilt diese Vereinbarung, sofern ihnen keine eigenen Bedingungen beiliegen.',
      ],
    },
    {
      title: '6. EINSATZ IM LIVEBETRIEB',
      body: [
        'Die Software steuert Rundfunktechnik und Audiosignale in Echtzeit. Der Lizenznehmer ist dafür verantwortlich, sie richtig einzurichten, sie vor dem Einsatz auf Sendung in seiner eigenen Umgebung zu prüfen und seine Bediener zu schulen.',
        'Der Lizenznehmer hält jederzeit unabhängige Mittel zur Steuerung seiner Pulte und Audiosignale bereit, etwa das eigene Fader-Panel des Pults. Die Software ist nicht dafür gedacht, das einzige Bedienmittel zu sein, wo ein Ausfall Menschen oder Sachen gefährden könnte.',
        'Netzwerkverbindungen zu Pulten, Workstations und Audiogeräten können unterbrochen werden. Der Lizenznehmer ist für die Sicherheit und Zuverlässigkeit der Netzwerke verantwortlich, über die die Software kommuniziert.',
      ],
    },
    {
      title: '7. DATEN UND DATENSCHUTZ',
      body: [
        'Die Software speichert ihre Einstellungen auf dem Computer des Lizenznehmers. Sie berechnet aus Hardwaredaten eine Geräteseriennummer; diese wird im Info-Dialog angezeigt und von der Software nicht übertragen.',
        'Die Software verbindet sich mit den Servern des Lizenzgebers, um nach Updates zu suchen, sie herunterzuladen und die News-Seite anzuzeigen. Sendet der Bediener Feedback, werden die Nachricht, der eingegebene Name und die E-Mail-Adresse sowie die aktuellen Einstellungen ohne Zugangstoken an den Lizenzgeber übertragen und nur zur Beantwortung und zur Verbesserung der Software verwendet.',
      ],
    },
    {
      title: '8. GEWÄHRLEISTUNGSAUSSCHLUSS',
      body: [
        'Die Software wird „wie besehen“ und „wie verfügbar“ bereitgestellt. Soweit gesetzlich zulässig, schließt der Lizenzgeber jede ausdrückliche oder stillschweigende Gewährleistung aus, einschließlich der Gewährleistung der Marktgängigkeit, der Eignung für einen bestimmten Zweck und der Nichtverletzung von Rechten Dritter.',
        'Der Lizenzgeber gewährleistet nicht, dass die Software ohne Unterbrechung oder Fehler arbeitet, dass sie mit jedem Pult, jeder Firmware-Version, jeder Workstation oder jedem Audiogerät zusammenarbeitet oder dass Mängel behoben werden.',
        'Wo das Gesetz den Ausschluss stillschweigender Gewährleistungen nicht zulässt, gelten die obigen Ausschlüsse nur im zulässigen Umfang.',
      ],
    },
    {
      title: '9. HAFTUNGSBESCHRÄNKUNG',
      body: [
        'Soweit gesetzlich zulässig, haftet der Lizenzgeber nicht für mittelbare, zufällige, besondere oder Folgeschäden, einschließlich des Verlusts von Sendezeit, Umsatz, Daten oder Ansehen, die aus der Verwendung oder der Unmöglichkeit der Verwendung der Software entstehen, auch wenn er auf ihre Möglichkeit hingewiesen wurde; seine Gesamthaftung ist auf den Betrag begrenzt, den der Lizenznehmer für die Software bezahlt hat. Diese Beschränkung gilt nicht für die Haftung bei Vorsatz oder grober Fahrlässigkeit und nicht für die Verletzung von Leben, Körper oder Gesundheit.',
      ],
    },
    {
      title: '10. BEENDIGUNG',
      body: [
        'Diese Vereinbarung gilt, bis sie beendet wird. Der Lizenznehmer kann sie jederzeit beenden, indem er die Software deinstalliert und alle Kopien vernichtet.',
        'Die Vereinbarung endet automatisch, wenn der Lizenznehmer gegen eine ihrer Bedingungen verstößt. Mit der Beendigung muss der Lizenznehmer die Verwendung der Software einstellen und alle Kopien vernichten.',
        'Die Abschnitte 4, 8, 9 und 11 gelten über die Beendigung hinaus fort.',
      ],
    },
    {
      title: '11. ANWENDBARES RECHT UND SCHLUSSBESTIMMUNGEN',
      body: [
        'Diese Vereinbarung unterliegt dem Recht des Landes, in dem der Lizenzgeber seinen Sitz hat, unter Ausschluss seiner Kollisionsnormen und des Übereinkommens der Vereinten Nationen über Verträge über den internationalen Warenkauf.',
        'Ist eine Bestimmung dieser Vereinbarung unwirksam, bleiben die übrigen Bestimmungen wirksam, und an die Stelle der unwirksamen Bestimmung tritt eine wirksame, die ihrem Zweck am nächsten kommt.',
        'Diese Vereinbarung ist die gesamte Vereinbarung der Parteien über die Software. Übersetzungen dienen der Bequemlichkeit; im Zweifel gilt die englische Fassung.',
      ],
    },
  ],
  copyright: '© 2024–2026 Ostraval. Alle Rechte vorbehalten.',
};

export default de;
