#!/usr/bin/env node
// The reference side of the Ember+ decode benchmark: builds a large Glow tree
// with emberplus-connection, writes its BER bytes and S101 frames to files, and
// times emberplus-connection's own decoder on exactly those bytes.
// usage: node peer.js <out_dir> [channels] [iterations]
'use strict'
const fs = require('fs')
const path = require('path')
const peerDir = path.join(__dirname, '../../tests/peers/ember')
const lib = require(path.join(peerDir, 'lib'))
const { ParameterType: PT, ParameterAccess: PA } = lib

const outDir = process.argv[2]
const channels = Number(process.argv[3] || 400)
const iterations = Number(process.argv[4] || 20)
if (!outDir) {
	console.error('usage: node peer.js <out_dir> [channels] [iterations]')
	process.exit(2)
}

// A console-like tree: per channel a node with fader, switches, label and a DSP sub-node.
const strips = []
for (let c = 0; c < channels; c++) {
	const dsp = []
	for (let k = 0; k < 8; k++) dsp.push(lib.param(k, `EQ ${k} Gain`, PT.Real, (c % 24) - k * 0.37, { minimum: -18, maximum: 18 }))
	strips.push(
		lib.node(c, `Channel ${c + 1}`, [
			lib.param(1, 'Fader', PT.Integer, -1200 + c, { minimum: -10000, maximum: 1000, access: PA.ReadWrite }),
			lib.param(2, 'Channel On', PT.Boolean, c % 2 === 0, { access: PA.ReadWrite }),
			lib.param(3, 'PFL1', PT.Boolean, false, { access: PA.ReadWrite }),
			lib.param(4, 'Label', PT.String, `Mic ${c + 1}`, { access: PA.Read }),
			lib.param(5, 'Motor dB Value', PT.Real, -12.5 + c / 100, { minimum: -128, maximum: 15 }),
			lib.param(6, 'Input', PT.Integer, c % 64),
			lib.node(7, 'DSP', dsp),
		])
	)
}
const tree = [lib.node(1, 'Console', [lib.node(1, 'identity', [lib.param(1, 'company', PT.String, 'Bench')]), lib.node(2, 'Channels', strips)])]
const { ber, wire, frameCount } = lib.encodeFrames(tree)
fs.mkdirSync(outDir, { recursive: true })
fs.writeFileSync(path.join(outDir, 'tree.ber'), ber)
fs.writeFileSync(path.join(outDir, 'tree.s101'), wire)

function bestMs(fn) {
	fn() // warm up
	let best = Infinity
	for (let i = 0; i < iterations; i++) {
		const t0 = process.hrtime.bigint()
		fn()
		const ms = Number(process.hrtime.bigint() - t0) / 1e6
		if (ms < best) best = ms
	}
	return best
}
let count = 0
const berMs = bestMs(() => {
	const r = lib.berDecode(ber)
	count = Object.keys(r.value).length
})
const wireMs = bestMs(() => {
	const roots = lib.decodeWire(wire)
	count = roots.length
})
const parameters = channels * 14 + 1
console.log(
	JSON.stringify({
		parameters,
		berBytes: ber.length,
		wireBytes: wire.length,
		frames: frameCount,
		berMs,
		wireMs,
		berMBps: ber.length / 1e6 / (berMs / 1e3),
		wireMBps: wire.length / 1e6 / (wireMs / 1e3),
		roots: count,
	})
)
