import type { EulaText } from './types';

const es: EulaText = {
  intro: [
    'Este Contrato de Licencia de Usuario Final (el «Contrato») es un acuerdo legal entre usted, como persona física o en nombre de la organización a la que representa (el «Licenciatario»), y Ostraval (el «Licenciante»), fabricante de Korvane Zoduraz.',
    'Lea este Contrato con atención antes de instalar o utilizar el Software. Al instalar, copiar o utilizar el Software, usted acepta quedar obligado por sus condiciones. Si no las acepta, no instale ni utilice el Software.',
  ],
  sections: [
    {
      title: '1. DEFINICIONES',
      body: [
        '«Software» significa Korvane Zoduraz en forma ejecutable, incluida su interfaz de usuario, los documentos integrados, los manuales de usuario, las actualizaciones y todo el material adjunto que suministre el Licenciante.',
        '«Componentes de terceros» significa las bibliotecas de código abierto, las fuentes tipográficas y demás componentes que se entregan con el Software y figuran en las licencias de terceros del diálogo Acerca de.',
      ],
    },
    {
      title: '2. CONCESIÓN DE LICENCIA',
      body: [
        'Con sujeción a este Contrato, el Licenciante concede al Licenciatario una licencia no exclusiva e intransferible para instalar y utilizar el Software en ordenadores que sean propiedad del Licenciatario o estén bajo su control, para controlar mesas de mezclas de audio y mezclar audio en las actividades propias del Licenciatario.',
        'El Licenciatario solo puede copiar el Software en la medida necesaria para su instalación y para copias de seguridad. Cada copia debe conservar sin cambios los avisos de derechos de autor del Licenciante.',
      ],
    },
    {
      title: '3. RESTRICCIONES',
      body: [
        'El Licenciatario no venderá, alquilará, arrendará ni sublicenciará el Software, ni lo pondrá a disposición de terceros ni lo ofrecerá como servicio alojado, salvo en lo que permita este Contrato.',
        'El Licenciatario no modificará, traducirá, descompilará, desensamblará ni aplicará ingeniería inversa al Software, salvo donde y en la medida en que la legislación aplicable lo permita expresamente pese a esta restricción.',
      ],
    },
    {
      title: '4. PROPIEDAD Y COMPONENTES DE TERCEROS',
      body: [
        'El Software se concede bajo licencia, no se vende. Todos los derechos sobre el Software, incluidos los derechos de propiedad intelectual, siguen perteneciendo al Licenciante. Los nombres de productos y los logotipos son marcas de sus titulares.',
        'Los componentes de terceros están sujetos a sus propias licencias, que prevalecen sobre este Contrato en lo que respecta a dichos componentes. Nada en este Contrato limita los derechos que esas licencias conceden.',
      ],
    },
    {
      title: '5. ACTUALIZACIONES',
      body: [
        'El Licenciante puede ofrecer actualizaciones. El Software busca una versión más reciente al iniciarse y cuando se le pide, e instala una actualización solo si el operador lo solicita y la suma SHA-256 de la actualización coincide. Las actualizaciones se rigen por este Contrato salvo que vengan con condiciones propias.',
      ],
    },
    {
      title: '6. USO EN DIRECTO',
      body: [
        'El Software controla equipos de radiodifusión y señales de audio en tiempo real. El Licenciatario es responsable de configurarlo correctamente, de probarlo en su propio entorno antes de usarlo en antena y de formar a sus operadores.',
        'El Licenciatario mantendrá en todo momento medios independientes para controlar sus mesas y señales de audio, como el panel de faders propio de la mesa. El Software no está concebido para ser el único medio de control allí donde un fallo pueda poner en peligro a personas o bienes.',
        'Las conexiones de red con mesas, estaciones de trabajo y dispositivos de audio pueden interrumpirse. El Licenciatario es responsable de la seguridad y la fiabilidad de las redes a través de las que se comunica el Software.',
      ],
    },
    {
      title: '7. DATOS Y PRIVACIDAD',
      body: [
        'El Software guarda su configuración en el ordenador del Licenciatario. Calcula un número de serie del equipo a partir de datos del hardware; este número se muestra en el diálogo Acerca de y el Software no lo transmite.',
        'El Software se conecta a los servidores del Licenciante para buscar actualizaciones, descargarlas y mostrar la página de noticias. Cuando el operador envía comentarios, el mensaje, el nombre y la dirección de correo introducidos y la configuración actual sin los tokens de acceso se transmiten al Licenciante y se usan solo para responder y para mejorar el Software.',
      ],
    },
    {
      title: '8. EXCLUSIÓN DE GARANTÍAS',
      body: [
        'El Software se proporciona «tal cual» y «según disponibilidad». En la máxima medida permitida por la ley, el Licenciante excluye toda garantía, expresa o implícita, incluidas las de comerciabilidad, idoneidad para un fin determinado y no infracción.',
        'El Licenciante no garantiza que el Software funcione sin interrupciones ni errores, que sea compatible con todas las mesas, versiones de firmware, estaciones de trabajo o dispositivos de audio, ni que se corrijan los defectos.',
        'Cuando la ley no permita excluir garantías implícitas, las exclusiones anteriores se aplican solo en la medida permitida.',
      ],
    },
    {
      title: '9. LIMITACIÓN DE RESPONSABILIDAD',
      body: [
        'En la máxima medida permitida por la ley, el Licenciante no responde de daños indirectos, incidentales, especiales o consecuentes, incluida la pérdida de tiempo de emisión, ingresos, datos o reputación, derivados del uso o de la imposibilidad de uso del Software, aunque se le haya advertido de su posibilidad; su responsabilidad total se limita al importe que el Licenciatario haya pagado por el Software. Esta limitación no se aplica a la responsabilidad por dolo o negligencia grave ni por daños a la vida, la integridad física o la salud.',
      ],
    },
    {
      title: '10. RESOLUCIÓN',
      body: [
        'Este Contrato está en vigor hasta su resolución. El Licenciatario puede resolverlo en cualquier momento desinstalando el Software y destruyendo todas las copias.',
        'El Contrato se resuelve automáticamente si el Licenciatario incumple cualquiera de sus condiciones. Tras la resolución, el Licenciatario debe dejar de usar el Software y destruir todas las copias.',
        'Las cláusulas 4, 8, 9 y 11 siguen en vigor tras la resolución.',
      ],
    },
    {
      title: '11. LEY APLICABLE Y DISPOSICIONES FINALES',
      body: [
        'Este Contrato se rige por la ley del país en el que el Licenciante tiene su domicilio social, con exclusión de sus normas de conflicto de leyes y de la Convención de las Naciones Unidas sobre los Contratos de Compraventa Internacional de Mercaderías.',
        'Si alguna disposición de este Contrato se declara inválida, las demás siguen en vigor, y la disposición inválida se sustituye por otra válida que se acerque lo más posible a su finalidad.',
        'Este Contrato constituye el acuerdo completo entre las partes sobre el Software. Las traducciones se ofrecen por comodidad; en caso de duda prevalece la versión inglesa.',
      ],
    },
  ],
  copyright: '© 2024–2026 Ostraval. Todos los derechos reservados.',
};

export default es;
