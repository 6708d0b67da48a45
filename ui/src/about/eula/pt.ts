import type { EulaText } from './types';

const pt: EulaText = {
  intro: [
    'Este Contrato de Licença de Utilizador Final (o “Contrato”) é um acordo jurídico entre si, como pessoa singular ou em nome da organização que representa (o “Licenciado”), e a Ostraval (o “Licenciante”), fabricante do Korvane Zoduraz.',
    'Leia este Contrato com atenção antes de instalar ou utilizar o Software. Ao instalar, copiar ou utilizar o Software, aceita ficar vinculado às suas condições. Se não as aceitar, não instale nem utilize o Software.',
  ],
  sections: [
    {
      title: '1. DEFINIÇÕES',
      body: [
        '“Software” designa o Korvane Zoduraz em forma executável, incluindo a interface de utilizador, os documentos integrados, os manuais de utilizador, as atualizações e todo o material de acompanhamento fornecido pelo Licenciante.',
        '“Componentes de terceiros” designa as bibliotecas de código aberto, os tipos de letra e os outros componentes fornecidos com o Software e enumerados nas licenças de terceiros da janela Acerca de.',
      ],
    },
    {
      title: '2. CONCESSÃO DA LICENÇA',
      body: [
        'Nos termos deste Contrato, o Licenciante concede ao Licenciado uma licença não exclusiva e intransmissível para instalar e utilizar o Software em computadores que o Licenciado possua ou controle, para comandar mesas de mistura de áudio e misturar áudio na atividade própria do Licenciado.',
        'O Licenciado só pode copiar o Software na medida necessária à instalação e a cópias de segurança. Cada cópia deve conter, sem alterações, os avisos de direitos de autor do Licenciante.',
      ],
    },
    {
      title: '3. RESTRIÇÕES',
      body: [
        'O Licenciado não pode vender, alugar, locar nem sublicenciar o Software, nem disponibilizá-lo a terceiros ou oferecê-lo como serviço alojado, exceto na medida em que este Contrato o permita.',
        'O Licenciado não pode modificar, traduzir, descompilar, desmontar nem fazer engenharia inversa do Software, exceto onde e na medida em que a lei aplicável o permita expressamente, apesar desta restrição.',
      ],
    },
    {
      title: '4. PROPRIEDADE E COMPONENTES DE TERCEIROS',
      body: [
        'O Software é licenciado, não vendido. Todos os direitos sobre o Software, incluindo os direitos de propriedade intelectual, permanecem com o Licenciante. Os nomes de produtos e os logótipos são marcas dos respetivos titulares.',
        'Os componentes de terceiros estão sujeitos às suas próprias licenças, que prevalecem sobre este Contrato no que respeita a esses componentes. Nada neste Contrato limita os direitos que essas licenças concedem.',
      ],
    },
    {
      title: '5. ATUALIZAÇÕES',
      body: [
        'O Licenciante pode disponibilizar atualizações. O Software procura uma versão mais recente ao iniciar e a pedido, e só instala uma atualização quando o operador o pede e o resumo SHA-256 da atualização coincide. As atualizações regem-se por este Contrato, salvo se vierem acompanhadas de condições próprias.',
      ],
    },
    {
      title: '6. UTILIZAÇÃO EM DIRETO',
      body: [
        'O Software comanda equipamento de radiodifusão e sinais de áudio em tempo real. O Licenciado é responsável por configurá-lo corretamente, por testá-lo no seu próprio ambiente antes de o usar no ar e pela formação dos seus operadores.',
        'O Licenciado mantém sempre disponíveis meios independentes de comando das suas mesas e sinais de áudio, como o próprio painel de faders da mesa. O Software não foi concebido para ser o único meio de comando onde uma falha possa pôr em perigo pessoas ou bens.',
        'As ligações de rede a mesas, estações de trabalho e dispositivos de áudio podem ser interrompidas. O Licenciado é responsável pela segurança e fiabilidade das redes através das quais o Software comunica.',
      ],
    },
    {
      title: '7. DADOS E PRIVACIDADE',
      body: [
        'O Software guarda as suas definições no computador do Licenciado. Calcula um número de série da máquina a partir de dados do hardware; esse número é mostrado na janela Acerca de e não é transmitido pelo Software.',
        'O Software liga-se aos servidores do Licenciante para procurar atualizações, transferi-las e mostrar a página de notícias. Quando o operador envia feedback, a mensagem, o nome e o endereço de e-mail introduzidos e as definições atuais sem tokens de acesso são transmitidos ao Licenciante e usados apenas para responder e melhorar o Software.',
      ],
    },
    {
      title: '8. EXCLUSÃO DE GARANTIAS',
      body: [
        'O Software é fornecido “tal como está” e “conforme disponível”. Na máxima medida permitida por lei, o Licenciante exclui todas as garantias, expressas ou implícitas, incluindo as de comerciabilidade, adequação a um fim específico e não violação.',
        'O Licenciante não garante que o Software funcione sem interrupções nem erros, que seja compatível com todas as mesas, versões de firmware, estações de trabalho ou dispositivos de áudio, nem que os defeitos sejam corrigidos.',
        'Quando a lei não permita excluir garantias implícitas, as exclusões acima aplicam-se apenas na medida permitida.',
      ],
    },
    {
      title: '9. LIMITAÇÃO DE RESPONSABILIDADE',
      body: [
        'Na máxima medida permitida por lei, o Licenciante não é responsável por danos indiretos, acidentais, especiais ou consequenciais, incluindo a perda de tempo de emissão, receitas, dados ou reputação, resultantes da utilização ou da impossibilidade de utilização do Software, mesmo que tenha sido avisado da sua possibilidade; a sua responsabilidade total limita-se ao montante pago pelo Licenciado pelo Software. Esta limitação não se aplica à responsabilidade por dolo ou negligência grave nem a danos à vida, à integridade física ou à saúde.',
      ],
    },
    {
      title: '10. CESSAÇÃO',
      body: [
        'Este Contrato vigora até à sua cessação. O Licenciado pode pôr-lhe termo a qualquer momento, desinstalando o Software e destruindo todas as cópias.',
        'O Contrato cessa automaticamente se o Licenciado violar qualquer das suas condições. Com a cessação, o Licenciado deve deixar de utilizar o Software e destruir todas as cópias.',
        'As cláusulas 4, 8, 9 e 11 mantêm-se em vigor após a cessação.',
      ],
    },
    {
      title: '11. LEI APLICÁVEL E DISPOSIÇÕES FINAIS',
      body: [
        'Este Contrato rege-se pela lei do país onde o Licenciante tem a sua sede, com exclusão das suas normas de conflitos de leis e da Convenção das Nações Unidas sobre os Contratos de Compra e Venda Internacional de Mercadorias.',
        'Se alguma disposição deste Contrato for declarada inválida, as restantes mantêm-se em vigor e a disposição inválida é substituída por uma válida que se aproxime o mais possível da sua finalidade.',
        'Este Contrato constitui o acordo integral entre as partes sobre o Software. As traduções são fornecidas por conveniência; em caso de dúvida prevalece a versão inglesa.',
      ],
    },
  ],
  copyright: '© 2024–2026 Ostraval. Todos os direitos reservados.',
};

export default pt;
