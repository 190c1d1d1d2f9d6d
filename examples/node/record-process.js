#!/usr/bin/env node
// Records what one process tree plays into a WAV file, as an Electron app's main process calls
// brivane-sonwick.
//
//     node record-process.js [--tool PATH] [--exclude] [--seconds N] PID OUTPUT.wav
//
// In an Electron app, ship the program in the app's resources, outside the asar archive (a
// program inside it cannot be run), and start it by its path: path.join(process.resourcesPath,
// 'brivane-sonwick'). Everything else is as here: the tool is spawned with three pipes; its
// output is gathered in whole 10 ms blocks as it comes; once N seconds of sound have arrived (or
// the tool ends by itself) its standard input is ended, which is how it is told to stop; its
// output is read to the end, and its exit status turned into what it means for the user.
//
// Node.js 18 or later, no packages.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');

const RATE = 48000;
const CHANNELS = 2;
const BLOCK_BYTES = 480 * CHANNELS * 4; // 10 ms of 32-bit float stereo
const BLOCKS_PER_SECOND = 100;

// What brivane-sonwick's exit statuses mean, and the codes on its status-2 line that a user can
// act on (the README's "Exit statuses" and "Messages").
const STATUS_MEANINGS = {
  0: 'the capture ran and ended normally',
  1: 'the command line was refused (a bug in this recorder)',
  2: 'the system refused the capture',
  3: 'the process to record is not running (or its window is gone)',
};
const CODE_MEANINGS = {
  '88890010': 'no PipeWire here: its library is missing, or no daemon answered ' +
              '(run as the user whose session plays the sound)',
  '80070490': 'PipeWire has no audio here: PulseAudio plays the sound, ' +
              'or the session is still starting (try again in a moment)',
};

function describe(status, signal, errors) {
  if (signal !== null) return `the tool was killed by ${signal}`;
  let meaning = STATUS_MEANINGS[status] ?? `the tool ended with unexpected status ${status}`;
  if (status === 2) {
    const code = /hr=0x([0-9a-f]{8})/.exec(errors);
    meaning += ': ' + ((code && CODE_MEANINGS[code[1]]) || errors.trim());
  }
  return meaning;
}

// A 16-bit stereo WAV file of the given 32-bit float samples, clipped to full scale.
function wavOf(floats) {
  const samples = floats.length / 4;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0, 'ascii');
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8, 'ascii');
  wav.writeUInt32LE(16, 16); // the format chunk's size
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(CHANNELS, 22);
  wav.writeUInt32LE(RATE, 24);
  wav.writeUInt32LE(RATE * CHANNELS * 2, 28);
  wav.writeUInt16LE(CHANNELS * 2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36, 'ascii');
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    const sample = Math.max(-1, Math.min(1, floats.readFloatLE(i * 4)));
    wav.writeInt16LE(Math.trunc(sample * 32767), 44 + i * 2);
  }
  return wav;
}

// Records into a WAV file; resolves with the tool's ending and how much it recorded.
function record(tool, option, pid, seconds) {
  return new Promise((resolve) => {
    // Standard input must be a pipe that stays open: the tool stops when it ends. Not 'ignore',
    // which gives it /dev/null and stops it at once.
    const child = spawn(tool, [option, String(pid)], { stdio: ['pipe', 'pipe', 'pipe'] });
    const wanted = seconds * BLOCKS_PER_SECOND;
    const blocks = [];
    let pending = Buffer.alloc(0);
    let errors = '';
    let stopping = false;
    const stop = () => {
      if (!stopping) {
        stopping = true;
        child.stdin.end(); // the stop signal; the rest of the output still comes
      }
    };

    child.stdout.on('data', (chunk) => {
      // A pipe read may end mid-block: gather bytes until there are whole blocks.
      pending = Buffer.concat([pending, chunk]);
      const whole = pending.length - (pending.length % BLOCK_BYTES);
      for (let start = 0; start < whole; start += BLOCK_BYTES)
        blocks.push(pending.subarray(start, start + BLOCK_BYTES));
      pending = Buffer.from(pending.subarray(whole));
      if (blocks.length >= wanted) stop();
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => { errors += text; });
    // A tool that has already ended closes its input under us.
    child.stdin.on('error', () => {});
    child.on('error', (error) => resolve({ error }));
    // 'close' comes once the tool has ended and its output has been read to the end.
    child.on('close', (status, signal) => resolve({ status, signal, errors, blocks }));
  });
}

function parseArguments(argv) {
  const options = { tool: 'brivane-sonwick', exclude: false, seconds: 5, positional: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--tool') options.tool = argv[++i];
    else if (argv[i] === '--exclude') options.exclude = true;
    else if (argv[i] === '--seconds') options.seconds = Number(argv[++i]);
    else options.positional.push(argv[i]);
  }
  if (options.positional.length !== 2 || !Number.isInteger(options.seconds) || !options.tool) {
    console.error('usage: record-process.js [--tool PATH] [--exclude] [--seconds N] PID OUTPUT.wav');
    process.exit(64);
  }
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const [pid, output] = options.positional;
  const option = options.exclude ? '--exclude-pid' : '--include-pid';
  const ending = await record(options.tool, option, pid, options.seconds);
  if (ending.error) {
    console.error(`record-process: could not run ${options.tool}: ${ending.error.message}`);
    process.exit(127);
  }
  fs.writeFileSync(output, wavOf(Buffer.concat(ending.blocks)));
  const recorded = (ending.blocks.length / BLOCKS_PER_SECOND).toFixed(2);
  console.log(`record-process: ${recorded} s recorded into ${output}; status ${ending.status}: ` +
              describe(ending.status, ending.signal, ending.errors));
  // The recorder ends as the tool did, so that a script around it can tell the cases apart too.
  process.exit(ending.signal !== null ? 1 : ending.status);
}

main();
