#!/usr/bin/env node
// Benchmark (not a test): discovery of a tree of about 2,000 parameters, from
// connect to live, ember_client's EmberPlusClient next to emberplus-connection's
// EmberClient expanding the same provider in the same run.
//   node bench/ember/discovery.js <ember_discovery_bench> [channels] [runs]
// (defaults 500 channels of 4 parameters, 5 runs)
'use strict'
const path = require('path')
const { spawn, execFileSync } = require('child_process')
const readline = require('readline')
const peerDir = path.join(__dirname, '../../tests/peers/ember')
const { EmberClient } = require(path.join(peerDir, 'node_modules/emberplus-connection'))

const tool = process.argv[2]
const channels = Number(process.argv[3] || 500)
const runs = Number(process.argv[4] || 5)
if (!tool) {
	console.error('usage: node discovery.js <ember_discovery_bench> [channels] [runs]')
	process.exit(2)
}

async function startProvider() {
	const proc = spawn(process.execPath, [path.join(peerDir, 'provider.js'), '--tree', 'big', '--channels', String(channels)], {
		stdio: ['pipe', 'pipe', 'inherit'],
	})
	const port = await new Promise((resolve, reject) => {
		const rl = readline.createInterface({ input: proc.stdout })
		rl.on('line', (l) => {
			const m = /^PORT (\d+)$/.exec(l)
			if (m) resolve(Number(m[1]))
		})
		proc.on('exit', () => reject(new Error('provider ended')))
	})
	return { proc, port }
}

async function timeEmberClient(port) {
	const t0 = process.hrtime.bigint()
	const c = new EmberClient('127.0.0.1', port, 10000)
	c.on('error', () => {})
	await c.connect()
	await (await c.getDirectory(c.tree)).response
	await c.expand(c.tree)
	const ms = Number(process.hrtime.bigint() - t0) / 1e6
	let params = 0
	const walk = (el) => {
		if (el.contents && el.contents.type === 'PARAMETER') params++
		for (const k of Object.values(el.children || {})) walk(k)
	}
	for (const r of Object.values(c.tree)) walk(r)
	await c.disconnect()
	// disconnect() leaves the client's resend timer running; discard() ends it.
	c.discard()
	return { ms, params }
}

async function main() {
	const { proc, port } = await startProvider()
	try {
		const ours = JSON.parse(execFileSync(tool, [`127.0.0.1:${port}`, String(runs)]).toString())
		const theirs = []
		let params = 0
		for (let i = 0; i < runs; i++) {
			const r = await timeEmberClient(port)
			theirs.push(r.ms)
			params = r.params
		}
		theirs.sort((a, b) => a - b)
		const median = theirs[Math.floor(theirs.length / 2)]
		console.log(`tree: ${channels} channels, ${params} parameters`)
		console.log(`ember_client EmberPlusClient, connect to live: best ${ours.bestMs} ms, median ${ours.medianMs} ms (${ours.channels} channels mapped)`)
		console.log(`emberplus-connection EmberClient, connect + expand: best ${theirs[0].toFixed(1)} ms, median ${median.toFixed(1)} ms`)
		console.log(`ratio (median, ours / theirs): ${(ours.medianMs / median).toFixed(2)}`)
		console.log(['BENCH', 'Ember+ discovery to live', 'ms', ours.medianMs, 'emberplus-connection EmberClient', median].join('\t'))
	} finally {
		proc.stdin.end()
		proc.kill()
	}
}

main().catch((e) => {
	console.error(e)
	process.exit(1)
})
