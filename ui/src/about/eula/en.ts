import type { EulaText } from './types';

const en: EulaText = {
  intro: [
    'This End User Licence Agreement (the “Agreement”) is a legal agreement between you, as an individual or on behalf of the organisation you represent (the “Licensee”), and Ostraval (the “Licensor”), the maker of Korvane Zoduraz.',
    'Please read this Agreement carefully before installing or using the Software. By installing, copying or using the Software you agree to be bound by its terms. If you do not agree, do not install or use the Software.',
  ],
  sections: [
    {
      title: '1. DEFINITIONS',
      body: [
        '“Software” means Korvane Zoduraz in executable form, including its user interface, embedded documents, user manuals, updates and any accompanying material supplied by the Licensor.',
        '“Third-Party Components” means the open-source libraries, fonts and other components that are included with the Software and are listed under Third-Party Licenses in the About dialog.',
      ],
    },
    {
      title: '2. GRANT OF LICENCE',
      body: [
        'Subject to this Agreement, the Licensor grants the Licensee a non-exclusive, non-transferable licence to install and use the Software on computers owned or controlled by the Licensee, to control audio mixing consoles and to mix audio in the Licensee’s own operations.',
        'The Licensee may copy the Software only as far as needed for installation and backup. Every copy must carry the Licensor’s copyright notices unaltered.',
      ],
    },
    {
      title: '3. RESTRICTIONS',
      body: [
        'The Licensee shall not sell, rent, lease or sublicense the Software, make it available to third parties or offer it as a hosted service, except as this Agreement allows.',
        'The Licensee shall not modify, translate, decompile, disassemble or reverse-engineer the Software, except where and as far as applicable law expressly permits this despite this restriction.',
      ],
    },
    {
      title: '4. OWNERSHIP AND THIRD-PARTY COMPONENTS',
      body: [
        'The Software is licensed, not sold. All rights, title and interest in the Software, including all intellectual property rights, remain with the Licensor. Product names and logos are trademarks of their owners.',
        'Third-Party Components are subject to their own licences, which take precedence over this Agreement for those components. Nothing in this Agreement limits the rights that those licences grant.',
      ],
    },
    {
      title: '5. UPDATES',
      body: [
        'The Licensor may provide updates. The Software checks for a newer release when it starts and on request, and installs an update only when the operator asks for it and the update’s SHA-256 digest matches. Updates are governed by this Agreement unless they come with terms of their own.',
      ],
    },
    {
      title: '6. USE IN LIVE OPERATION',
      body: [
        'The Software controls broadcast equipment and audio signals in real time. The Licensee is responsible for configuring it correctly, for testing it in its own environment before using it on air, and for training its operators.',
        'The Licensee shall keep independent means of controlling its consoles and audio signals, such as the console’s own fader panel, available at all times. The Software is not designed to be the only means of control where a failure could endanger people or property.',
        'Network connections to consoles, workstations and audio devices can be interrupted. The Licensee is responsible for the security and reliability of the networks over which the Software communicates.',
      ],
    },
    {
      title: '7. DATA AND PRIVACY',
      body: [
        'The Software stores its settings on the Licensee’s computer. It computes a machine serial number from hardware data; the serial is shown in the About dialog and is not transmitted by the Software.',
        'The Software contacts the Licensor’s servers to check for updates, to download them and to show the news page. When the operator sends feedback, the message, the name and e-mail address entered and the current settings without access tokens are transmitted to the Licensor and used only to answer the message and to improve the Software.',
      ],
    },
    {
      title: '8. DISCLAIMER OF WARRANTY',
      body: [
        'The Software is provided “as is” and “as available”. To the maximum extent permitted by law, the Licensor disclaims all warranties, express or implied, including warranties of merchantability, fitness for a particular purpose and non-infringement.',
        'The Licensor does not warrant that the Software will work without interruption or error, that it is compatible with every console, firmware version, workstation or audio device, or that defects will be corrected.',
        'Where the law does not allow implied warranties to be excluded, the exclusions above apply only as far as permitted.',
      ],
    },
    {
      title: '9. LIMITATION OF LIABILITY',
      body: [
        'To the maximum extent permitted by law, the Licensor is not liable for indirect, incidental, special or consequential damages, including loss of airtime, revenue, data or goodwill, arising from the use of or the inability to use the Software, even if advised of their possibility; its total liability is limited to the amount the Licensee paid for the Software. This limitation does not apply to liability for intent or gross negligence or for injury to life, body or health.',
      ],
    },
    {
      title: '10. TERMINATION',
      body: [
        'This Agreement is effective until terminated. The Licensee may terminate it at any time by uninstalling the Software and destroying all copies.',
        'The Agreement ends automatically if the Licensee breaches any of its terms. On termination the Licensee must stop using the Software and destroy all copies.',
        'Sections 4, 8, 9 and 11 survive termination.',
      ],
    },
    {
      title: '11. GOVERNING LAW AND FINAL PROVISIONS',
      body: [
        'This Agreement is governed by the law of the country in which the Licensor has its registered office, excluding its conflict-of-laws rules and the United Nations Convention on Contracts for the International Sale of Goods.',
        'If any provision of this Agreement is held invalid, the remaining provisions stay in effect, and the invalid provision is replaced by a valid one that comes closest to its purpose.',
        'This Agreement is the entire agreement between the parties about the Software. Translations are provided for convenience; in case of doubt the English version prevails.',
      ],
    },
  ],
  copyright: '© 2024–2026 Ostraval. All rights reserved.',
};

export default en;
