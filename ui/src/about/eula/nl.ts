import type { EulaText } from './types';

const nl: EulaText = {
  intro: [
    'Deze licentieovereenkomst voor eindgebruikers (de “Overeenkomst”) is een juridische overeenkomst tussen u, als persoon of namens de organisatie die u vertegenwoordigt (de “Licentienemer”), en Ostraval (de “Licentiegever”), de maker van Korvane Zoduraz.',
    'Lees deze Overeenkomst zorgvuldig voordat u de Software installeert of gebruikt. Door de Software te installeren, te kopiëren of te gebruiken gaat u akkoord met de voorwaarden ervan. Als u niet akkoord gaat, installeer en gebruik de Software dan niet.',
  ],
  sections: [
    {
      title: '1. DEFINITIES',
      body: [
        '“Software”: Korvane Zoduraz in uitvoerbare vorm, met inbegrip van de gebruikersinterface, de ingebouwde documenten, de gebruikershandleidingen, de updates en al het begeleidende materiaal dat de Licentiegever levert.',
        '“Componenten van derden”: de opensourcebibliotheken, lettertypen en andere onderdelen die met de Software worden meegeleverd en in het venster Over bij de licenties van derden staan vermeld.',
      ],
    },
    {
      title: '2. VERLENING VAN DE LICENTIE',
      body: [
        'Onder de voorwaarden van deze Overeenkomst verleent de Licentiegever de Licentienemer een niet-exclusieve, niet-overdraagbare licentie om de Software te installeren en te gebruiken op computers die de Licentienemer bezit of beheert, om audiomengtafels te bedienen en audio te mengen in het eigen bedrijf van de Licentienemer.',
        'De Licentienemer mag de Software alleen kopiëren voor zover dat nodig is voor installatie en back-up. Elke kopie moet de auteursrechtvermeldingen van de Licentiegever ongewijzigd bevatten.',
      ],
    },
    {
      title: '3. BEPERKINGEN',
      body: [
        'De Licentienemer mag de Software niet verkopen, verhuren, leasen of in sublicentie geven, niet aan derden ter beschikking stellen en niet als gehoste dienst aanbieden, behalve voor zover deze Overeenkomst dat toestaat.',
        'De Licentienemer mag de Software niet wijzigen, vertalen, decompileren, disassembleren of aan reverse engineering onderwerpen, behalve waar en voor zover het toepasselijke recht dat ondanks deze beperking uitdrukkelijk toestaat.',
      ],
    },
    {
      title: '4. EIGENDOM EN COMPONENTEN VAN DERDEN',
      body: [
        'De Software wordt in licentie gegeven, niet verkocht. Alle rechten op de Software, met inbegrip van alle intellectuele-eigendomsrechten, blijven bij de Licentiegever. Productnamen en logo’s zijn merken van hun eigenaars.',
        'Op componenten van derden zijn hun eigen licenties van toepassing, die voor die componenten voorgaan op deze Overeenkomst. Niets in deze Overeenkomst beperkt de rechten die deze licenties verlenen.',
      ],
    },
    {
      title: '5. UPDATES',
      body: [
        'De Licentiegever kan updates leveren. De Software zoekt bij het starten en op verzoek naar een nieuwere versie en installeert een update alleen als de operator daarom vraagt en de SHA-256-controlesom van de update klopt. Op updates is deze Overeenkomst van toepassing, tenzij ze eigen voorwaarden hebben.',
      ],
    },
    {
      title: '6. GEBRUIK IN LIVE-UITZENDINGEN',
      body: [
        'De Software bedient omroepapparatuur en audiosignalen in realtime. De Licentienemer is verantwoordelijk voor de juiste configuratie, voor het testen in de eigen omgeving voordat de Software in de uitzending wordt gebruikt, en voor de opleiding van de operators.',
        'De Licentienemer houdt te allen tijde onafhankelijke middelen beschikbaar om zijn mengtafels en audiosignalen te bedienen, zoals het eigen faderpaneel van de mengtafel. De Software is niet bedoeld als enig bedieningsmiddel waar een storing mensen of zaken in gevaar kan brengen.',
        'Netwerkverbindingen met mengtafels, werkstations en audioapparaten kunnen worden onderbroken. De Licentienemer is verantwoordelijk voor de veiligheid en betrouwbaarheid van de netwerken waarover de Software communiceert.',
      ],
    },
    {
      title: '7. GEGEVENS EN PRIVACY',
      body: [
        'De Software bewaart haar instellingen op de computer van de Licentienemer. Ze berekent uit hardwaregegevens een serienummer van de machine; dat nummer wordt in het venster Over getoond en door de Software niet verzonden.',
        'De Software maakt verbinding met de servers van de Licentiegever om naar updates te zoeken, ze te downloaden en de nieuwspagina te tonen. Als de operator feedback verstuurt, worden het bericht, de ingevulde naam en het e-mailadres en de huidige instellingen zonder toegangstokens naar de Licentiegever verzonden en alleen gebruikt om te antwoorden en de Software te verbeteren.',
      ],
    },
    {
      title: '8. UITSLUITING VAN GARANTIE',
      body: [
        'De Software wordt geleverd “zoals ze is” en “zoals beschikbaar”. Voor zover de wet dat toestaat, sluit de Licentiegever elke uitdrukkelijke of stilzwijgende garantie uit, met inbegrip van garanties van verkoopbaarheid, geschiktheid voor een bepaald doel en niet-inbreuk.',
        'De Licentiegever garandeert niet dat de Software zonder onderbreking of fouten werkt, dat ze compatibel is met elke mengtafel, firmwareversie, elk werkstation of audioapparaat, of dat gebreken worden verholpen.',
        'Waar de wet de uitsluiting van stilzwijgende garanties niet toestaat, gelden de bovenstaande uitsluitingen alleen voor zover toegestaan.',
      ],
    },
    {
      title: '9. BEPERKING VAN AANSPRAKELIJKHEID',
      body: [
        'Voor zover de wet dat toestaat, is de Licentiegever niet aansprakelijk voor indirecte, incidentele, bijzondere of gevolgschade, met inbegrip van verlies van zendtijd, omzet, gegevens of goodwill, die voortvloeit uit het gebruik of het niet kunnen gebruiken van de Software, ook als hij op de mogelijkheid daarvan is gewezen; zijn totale aansprakelijkheid is beperkt tot het bedrag dat de Licentienemer voor de Software heeft betaald. Deze beperking geldt niet voor aansprakelijkheid wegens opzet of grove nalatigheid, noch voor letsel aan leven, lichaam of gezondheid.',
      ],
    },
    {
      title: '10. BEËINDIGING',
      body: [
        'Deze Overeenkomst geldt tot ze wordt beëindigd. De Licentienemer kan haar op elk moment beëindigen door de Software te verwijderen en alle kopieën te vernietigen.',
        'De Overeenkomst eindigt automatisch als de Licentienemer een van haar voorwaarden schendt. Bij beëindiging moet de Licentienemer het gebruik van de Software staken en alle kopieën vernietigen.',
        'De artikelen 4, 8, 9 en 11 blijven na beëindiging van kracht.',
      ],
    },
    {
      title: '11. TOEPASSELIJK RECHT EN SLOTBEPALINGEN',
      body: [
        'Op deze Overeenkomst is het recht van toepassing van het land waar de Licentiegever zijn statutaire zetel heeft, met uitsluiting van de regels van internationaal privaatrecht en van het Verdrag der Verenigde Naties inzake internationale koopovereenkomsten betreffende roerende zaken.',
        'Als een bepaling van deze Overeenkomst ongeldig wordt verklaard, blijven de overige bepalingen van kracht en wordt de ongeldige bepaling vervangen door een geldige die het doel ervan zo dicht mogelijk benadert.',
        'Deze Overeenkomst is de volledige overeenkomst tussen de partijen over de Software. Vertalingen worden voor het gemak aangeboden; bij twijfel geldt de Engelse versie.',
      ],
    },
  ],
  copyright: '© 2024–2026 Ostraval. Alle rechten voorbehouden.',
};

export default nl;
