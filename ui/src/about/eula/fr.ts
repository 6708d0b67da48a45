import type { EulaText } from './types';

const fr: EulaText = {
  intro: [
    'Le présent Contrat de licence utilisateur final (le « Contrat ») est un accord juridique entre vous, à titre personnel ou au nom de l’organisation que vous représentez (le « Licencié »), et Ostraval (le « Concédant »), l’éditeur de Korvane Zoduraz.',
    'Veuillez lire attentivement ce Contrat avant d’installer ou d’utiliser le Logiciel. En installant, en copiant ou en utilisant le Logiciel, vous acceptez d’être lié par ses conditions. Si vous ne les acceptez pas, n’installez pas et n’utilisez pas le Logiciel.',
  ],
  sections: [
    {
      title: '1. DÉFINITIONS',
      body: [
        '« Logiciel » désigne Korvane Zoduraz sous forme exécutable, y compris son interface utilisateur, les documents intégrés, les manuels d’utilisation, les mises à jour et toute documentation fournie par le Concédant.',
        '« Composants tiers » désigne les bibliothèques libres, les polices de caractères et les autres composants livrés avec le Logiciel et énumérés dans les licences tierces de la fenêtre À propos.',
      ],
    },
    {
      title: '2. CONCESSION DE LICENCE',
      body: [
        'Sous réserve du présent Contrat, le Concédant accorde au Licencié une licence non exclusive et non transférable pour installer et utiliser le Logiciel sur des ordinateurs dont le Licencié est propriétaire ou qu’il contrôle, afin de commander des consoles de mixage audio et de mixer de l’audio dans le cadre de ses propres activités.',
        'Le Licencié ne peut copier le Logiciel que dans la mesure nécessaire à son installation et à sa sauvegarde. Chaque copie doit reproduire sans modification les mentions de droit d’auteur du Concédant.',
      ],
    },
    {
      title: '3. RESTRICTIONS',
      body: [
        'Le Licencié ne peut ni vendre, ni louer, ni donner en crédit-bail, ni sous-licencier le Logiciel, ni le mettre à la disposition de tiers, ni le proposer comme service hébergé, sauf dans la mesure permise par le présent Contrat.',
        'Le Licencié ne peut ni modifier, ni traduire, ni décompiler, ni désassembler le Logiciel, ni en faire de l’ingénierie inverse, sauf là où et dans la mesure où la loi applicable l’autorise expressément malgré cette restriction.',
      ],
    },
    {
      title: '4. PROPRIÉTÉ ET COMPOSANTS TIERS',
      body: [
        'Le Logiciel est concédé sous licence, il n’est pas vendu. Tous les droits sur le Logiciel, y compris les droits de propriété intellectuelle, restent au Concédant. Les noms de produits et les logos sont des marques de leurs propriétaires.',
        'Les composants tiers sont régis par leurs propres licences, qui prévalent sur le présent Contrat pour ces composants. Rien dans le présent Contrat ne restreint les droits que ces licences accordent.',
      ],
    },
    {
      title: '5. MISES À JOUR',
      body: [
        'Le Concédant peut fournir des mises à jour. Le Logiciel recherche une version plus récente à son démarrage et sur demande, et n’installe une mise à jour que si l’opérateur le demande et que l’empreinte SHA-256 de la mise à jour correspond. Les mises à jour sont régies par le présent Contrat, sauf si elles sont accompagnées de conditions propres.',
      ],
    },
    {
      title: '6. UTILISATION EN DIRECT',
      body: [
        'Le Logiciel commande des équipements de diffusion et des signaux audio en temps réel. Le Licencié est responsable de sa configuration correcte, de ses essais dans son propre environnement avant toute utilisation à l’antenne et de la formation de ses opérateurs.',
        'Le Licencié garde à tout moment des moyens indépendants de commande de ses consoles et de ses signaux audio, tels que le panneau de faders de la console elle-même. Le Logiciel n’est pas conçu pour être le seul moyen de commande là où une panne pourrait mettre en danger des personnes ou des biens.',
        'Les connexions réseau vers les consoles, les stations de travail et les appareils audio peuvent être interrompues. Le Licencié est responsable de la sécurité et de la fiabilité des réseaux par lesquels le Logiciel communique.',
      ],
    },
    {
      title: '7. DONNÉES ET CONFIDENTIALITÉ',
      body: [
        'Le Logiciel enregistre ses réglages sur l’ordinateur du Licencié. Il calcule un numéro de série de la machine à partir de données matérielles ; ce numéro est affiché dans la fenêtre À propos et le Logiciel ne le transmet pas.',
        'Le Logiciel se connecte aux serveurs du Concédant pour rechercher des mises à jour, les télécharger et afficher la page d’actualités. Lorsque l’opérateur envoie un commentaire, le message, le nom et l’adresse e-mail saisis ainsi que les réglages actuels sans jetons d’accès sont transmis au Concédant et ne servent qu’à répondre et à améliorer le Logiciel.',
      ],
    },
    {
      title: '8. EXCLUSION DE GARANTIE',
      body: [
        'Le Logiciel est fourni « en l’état » et « selon disponibilité ». Dans toute la mesure permise par la loi, le Concédant exclut toute garantie, expresse ou implicite, y compris les garanties de qualité marchande, d’adéquation à un usage particulier et d’absence de contrefaçon.',
        'Le Concédant ne garantit pas que le Logiciel fonctionnera sans interruption ni erreur, qu’il est compatible avec toutes les consoles, versions de micrologiciel, stations de travail ou appareils audio, ni que les défauts seront corrigés.',
        'Lorsque la loi ne permet pas d’exclure les garanties implicites, les exclusions ci-dessus ne s’appliquent que dans la mesure permise.',
      ],
    },
    {
      title: '9. LIMITATION DE RESPONSABILITÉ',
      body: [
        'Dans toute la mesure permise par la loi, le Concédant n’est pas responsable des dommages indirects, accessoires, spéciaux ou consécutifs, y compris la perte de temps d’antenne, de revenus, de données ou de réputation, résultant de l’utilisation ou de l’impossibilité d’utiliser le Logiciel, même s’il a été informé de leur éventualité ; sa responsabilité totale est limitée au montant payé par le Licencié pour le Logiciel. Cette limitation ne s’applique pas à la responsabilité pour faute intentionnelle ou faute lourde, ni aux atteintes à la vie, à l’intégrité physique ou à la santé.',
      ],
    },
    {
      title: '10. RÉSILIATION',
      body: [
        'Le présent Contrat est en vigueur jusqu’à sa résiliation. Le Licencié peut le résilier à tout moment en désinstallant le Logiciel et en détruisant toutes les copies.',
        'Le Contrat prend fin automatiquement si le Licencié enfreint l’une de ses conditions. À la résiliation, le Licencié doit cesser d’utiliser le Logiciel et détruire toutes les copies.',
        'Les articles 4, 8, 9 et 11 survivent à la résiliation.',
      ],
    },
    {
      title: '11. DROIT APPLICABLE ET DISPOSITIONS FINALES',
      body: [
        'Le présent Contrat est régi par le droit du pays où le Concédant a son siège, à l’exclusion de ses règles de conflit de lois et de la Convention des Nations unies sur les contrats de vente internationale de marchandises.',
        'Si une disposition du présent Contrat est déclarée invalide, les autres dispositions restent en vigueur et la disposition invalide est remplacée par une disposition valide aussi proche que possible de son objet.',
        'Le présent Contrat constitue l’intégralité de l’accord entre les parties concernant le Logiciel. Les traductions sont fournies pour plus de commodité ; en cas de doute, la version anglaise prévaut.',
      ],
    },
  ],
  copyright: '© 2024–2026 Ostraval. Tous droits réservés.',
};

export default fr;
