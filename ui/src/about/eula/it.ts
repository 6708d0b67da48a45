import type { EulaText } from './types';

const it: EulaText = {
  intro: [
    'Il presente Contratto di licenza con l’utente finale (il «Contratto») è un accordo legale tra Lei, come persona fisica o per conto dell’organizzazione che rappresenta (il «Licenziatario»), e Ostraval (il «Licenziante»), produttore di Korvane Zoduraz.',
    'La preghiamo di leggere attentamente il presente Contratto prima di installare o utilizzare il Software. Installando, copiando o utilizzando il Software accetta di essere vincolato dalle sue condizioni. Se non le accetta, non installi né utilizzi il Software.',
  ],
  sections: [
    {
      title: '1. DEFINIZIONI',
      body: [
        '«Software» indica Korvane Zoduraz in forma eseguibile, compresi l’interfaccia utente, i documenti integrati, i manuali d’uso, gli aggiornamenti e ogni materiale di accompagnamento fornito dal Licenziante.',
        '«Componenti di terze parti» indica le librerie open source, i caratteri tipografici e gli altri componenti forniti con il Software ed elencati tra le licenze di terze parti nella finestra Informazioni.',
      ],
    },
    {
      title: '2. CONCESSIONE DELLA LICENZA',
      body: [
        'Alle condizioni del presente Contratto, il Licenziante concede al Licenziatario una licenza non esclusiva e non trasferibile per installare e utilizzare il Software su computer di proprietà del Licenziatario o sotto il suo controllo, per comandare mixer audio e mixare audio nell’ambito delle attività proprie del Licenziatario.',
        'Il Licenziatario può copiare il Software solo nella misura necessaria all’installazione e al backup. Ogni copia deve riportare invariate le note di copyright del Licenziante.',
      ],
    },
    {
      title: '3. LIMITAZIONI',
      body: [
        'Il Licenziatario non può vendere, noleggiare, concedere in leasing o in sublicenza il Software, né metterlo a disposizione di terzi o offrirlo come servizio ospitato, salvo quanto consentito dal presente Contratto.',
        'Il Licenziatario non può modificare, tradurre, decompilare, disassemblare o decodificare il Software, salvo dove e nella misura in cui la legge applicabile lo consenta espressamente nonostante questa limitazione.',
      ],
    },
    {
      title: '4. PROPRIETÀ E COMPONENTI DI TERZE PARTI',
      body: [
        'Il Software è concesso in licenza, non venduto. Tutti i diritti sul Software, compresi i diritti di proprietà intellettuale, restano al Licenziante. I nomi dei prodotti e i loghi sono marchi dei rispettivi titolari.',
        'I componenti di terze parti sono soggetti alle proprie licenze, che per tali componenti prevalgono sul presente Contratto. Nulla nel presente Contratto limita i diritti concessi da tali licenze.',
      ],
    },
    {
      title: '5. AGGIORNAMENTI',
      body: [
        'Il Licenziante può fornire aggiornamenti. Il Software verifica la presenza di una versione più recente all’avvio e su richiesta, e installa un aggiornamento solo quando l’operatore lo richiede e l’impronta SHA-256 dell’aggiornamento corrisponde. Gli aggiornamenti sono disciplinati dal presente Contratto, salvo che non siano accompagnati da condizioni proprie.',
      ],
    },
    {
      title: '6. USO IN DIRETTA',
      body: [
        'Il Software comanda apparecchiature di trasmissione e segnali audio in tempo reale. Il Licenziatario è responsabile di configurarlo correttamente, di provarlo nel proprio ambiente prima di usarlo in onda e di formare i propri operatori.',
        'Il Licenziatario mantiene sempre a disposizione mezzi indipendenti per comandare i propri mixer e segnali audio, come il pannello fader del mixer stesso. Il Software non è progettato per essere l’unico mezzo di comando dove un guasto potrebbe mettere in pericolo persone o cose.',
        'Le connessioni di rete verso mixer, workstation e dispositivi audio possono interrompersi. Il Licenziatario è responsabile della sicurezza e dell’affidabilità delle reti attraverso cui il Software comunica.',
      ],
    },
    {
      title: '7. DATI E RISERVATEZZA',
      body: [
        'Il Software salva le proprie impostazioni sul computer del Licenziatario. Calcola un numero di serie della macchina a partire dai dati dell’hardware; il numero è mostrato nella finestra Informazioni e il Software non lo trasmette.',
        'Il Software si collega ai server del Licenziante per cercare aggiornamenti, scaricarli e mostrare la pagina delle notizie. Quando l’operatore invia un feedback, il messaggio, il nome e l’indirizzo e-mail inseriti e le impostazioni correnti senza token di accesso vengono trasmessi al Licenziante e usati solo per rispondere e per migliorare il Software.',
      ],
    },
    {
      title: '8. ESCLUSIONE DI GARANZIA',
      body: [
        'Il Software è fornito «così com’è» e «come disponibile». Nella misura massima consentita dalla legge, il Licenziante esclude qualsiasi garanzia, espressa o implicita, comprese le garanzie di commerciabilità, di idoneità a uno scopo particolare e di non violazione.',
        'Il Licenziante non garantisce che il Software funzioni senza interruzioni o errori, che sia compatibile con ogni mixer, versione di firmware, workstation o dispositivo audio, né che i difetti vengano corretti.',
        'Dove la legge non consente di escludere le garanzie implicite, le esclusioni di cui sopra si applicano solo nella misura consentita.',
      ],
    },
    {
      title: '9. LIMITAZIONE DI RESPONSABILITÀ',
      body: [
        'Nella misura massima consentita dalla legge, il Licenziante non risponde di danni indiretti, incidentali, speciali o consequenziali, compresa la perdita di tempo di trasmissione, ricavi, dati o avviamento, derivanti dall’uso o dall’impossibilità di usare il Software, anche se informato della loro possibilità; la sua responsabilità complessiva è limitata all’importo pagato dal Licenziatario per il Software. Questa limitazione non si applica alla responsabilità per dolo o colpa grave né ai danni alla vita, all’integrità fisica o alla salute.',
      ],
    },
    {
      title: '10. RISOLUZIONE',
      body: [
        'Il presente Contratto resta in vigore fino alla sua risoluzione. Il Licenziatario può risolverlo in qualsiasi momento disinstallando il Software e distruggendone tutte le copie.',
        'Il Contratto si risolve automaticamente se il Licenziatario viola una qualsiasi delle sue condizioni. Alla risoluzione il Licenziatario deve cessare di usare il Software e distruggerne tutte le copie.',
        'Le sezioni 4, 8, 9 e 11 restano in vigore dopo la risoluzione.',
      ],
    },
    {
      title: '11. LEGGE APPLICABILE E DISPOSIZIONI FINALI',
      body: [
        'Il presente Contratto è regolato dalla legge del Paese in cui il Licenziante ha la propria sede legale, escluse le sue norme di conflitto e la Convenzione delle Nazioni Unite sui contratti di compravendita internazionale di merci.',
        'Se una disposizione del presente Contratto è dichiarata invalida, le altre restano in vigore e la disposizione invalida è sostituita da una valida che si avvicini il più possibile al suo scopo.',
        'Il presente Contratto costituisce l’intero accordo tra le parti in merito al Software. Le traduzioni sono fornite per comodità; in caso di dubbio prevale la versione inglese.',
      ],
    },
  ],
  copyright: '© 2024–2026 Ostraval. Tutti i diritti riservati.',
};

export default it;
