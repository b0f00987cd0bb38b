'use strict';
// resetAudioSettings and postConfigResetSettingsCleanUp on mock devices: the
// report of every default of the product's list, written in name order, each
// with its own outcome, refusals included.
const test = require('node:test');
const assert = require('node:assert/strict');
const { tempDir, newManager, mockFile, deviceOfType } = require('./hostlink_helpers.js');

const COMMON = ['echo_reduction_level', 'microphone_gain', 'microphonic_pickup', 'noise_reduction_level',
                'speaker_treble_level'];
const UNSUPPORTED = 'UnsupportedCommandException: this firmware build does not support the function you are ' +
                    'attempting to call.';

async function devices(t) {
  const dir = tempDir(t);
  const { manager } = newManager(t, { shouldMonitorFile: true, shouldMonitorUsb: false, shouldMonitorSPI: false });
  await mockFile(manager, dir, 'vyc70', 'camera.json');
  await mockFile(manager, dir, 'krn160', 'krn160-room.json');
  await mockFile(manager, dir, 'krn150', 'bar.json', { firmwareVersion: '2.10.44' });
  await manager.addMockDirectory(dir);
  return { camera: await deviceOfType(manager, 'vyc70'), krn160: await deviceOfType(manager, 'krn160'),
           krn150: await deviceOfType(manager, 'krn150') };
}

function checkEntries(report) {
  for (const entry of report) {
    assert.deepEqual(Object.keys(entry), ['code', 'message', 'name', 'success', 'value']);
    assert.equal(typeof entry.code, 'number');
    assert.equal(entry.success, entry.code === 200, entry.name);
    if (entry.success) assert.equal(entry.message, 'success');
  }
}

test('each product writes its whole list in name order and reports each write', async (t) => {
  const { camera, krn160, krn150 } = await devices(t);
  const [cameraReset, cameraCleanUp, reset150, reset160, cleanUp160] = await Promise.all([
    camera.resetAudioSettings(), camera.postConfigResetSettingsCleanUp(), krn150.resetAudioSettings(),
    krn160.resetAudioSettings(), krn160.postConfigResetSettingsCleanUp()]);
  // A camera gets the five common settings; its command table has none of
  // them, so each write is refused and each entry says so.
  for (const report of [cameraReset, cameraCleanUp]) {
    checkEntries(report);
    assert.deepEqual(report.map((e) => e.name), COMMON);
    assert.deepEqual(report.map((e) => e.value), [1, 6, 0, 1, 90]);
    for (const entry of report) assert.deepEqual([entry.code, entry.message], [418, UNSUPPORTED], entry.name);
  }

  assert.deepEqual(reset150.map((e) => e.name), [
    'auxiliary_output_state', 'echo_reduction_level', 'maximum_bubble_distance_x', 'maximum_bubble_distance_y',
    'microphone_gain', 'microphonic_pickup', 'noise_reduction_level', 'presentation_mode',
    'presentation_mode_enabled_state', 'presenter_bar_id', 'speaker_bass_level', 'speaker_treble_level',
    'voice_amplification_aux_in', 'voice_amplification_level']);
  // The KRN160's table refuses presentation_mode_enabled_state on every
  // firmware: it is the one setting not written.
  assert.deepEqual(reset160.map((e) => e.name), [
    'auxiliary_output_state', 'dynamic_boost_enabled', 'echo_reduction_level', 'microphone_ducking_enabled',
    'microphone_eq', 'microphone_gain', 'microphone_threshold', 'microphonic_pickup', 'noise_reduction_level',
    'speaker_bass_level', 'speaker_treble_level', 'voice_amp_mic_gain', 'voice_amplification_aux_in',
    'voice_amplification_level']);
  assert.equal(cleanUp160.length, 13);
  const last = cleanUp160[cleanUp160.length - 1];
  assert.equal(last.name, 'room_dimensions_internal');
  assert.equal(last.value, '0');
  assert.equal(cleanUp160.find((e) => e.name === 'speaker_bass_level').value, 16);

  // A refusal marks only its own entry: the mock refuses presentation_mode
  // while its context is unknown, and this KRN160's firmware (1.2.3) lacks
  // some of its settings, which are written and refused all the same.
  for (const [device, report] of [[krn150, reset150], [krn160, reset160], [krn160, cleanUp160.slice(0, -1)]]) {
    checkEntries(report);
    for (const entry of report) {
      if (entry.name === 'presentation_mode') {
        assert.equal(entry.success, false);
        assert.match(entry.message, /context/);
      } else {
        assert.equal(entry.success, device.hasCommand(entry.name), entry.name);
        if (!entry.success) assert.deepEqual([entry.code, entry.message], [418, UNSUPPORTED], entry.name);
      }
    }
  }
  assert.deepEqual(reset160.filter((e) => !e.success).map((e) => e.name),
                   ['dynamic_boost_enabled', 'microphone_ducking_enabled', 'microphone_eq', 'microphone_gain',
                    'microphone_threshold', 'voice_amp_mic_gain']);
});

test('the methods ignore their arguments and answer with a promise', async (t) => {
  const { krn160 } = await devices(t);
  const promise = krn160.resetAudioSettings('ignored', 42);
  assert.ok(promise instanceof Promise);
  assert.ok((await promise).length > 5);
});
