'use strict';
// The JavaScript value of every payload kind a read can answer with, from
// made-up answers: keys, key order, number limits and fallbacks.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { sim } = require('./hostlink_helpers');

const convert = (name, answer) => sim.convertAnswer(name, answer);

test('numbers and texts: kinds 0, 1, 2 and 5', () => {
  const zero = Array(16).fill(0);
  const rows = [
    ['x', { payloadKind: 0, stringValue: 'abc' }, { string: 'abc' }],
    ['x', { payloadKind: 1, numberValue: -4 }, { number: -4 }],
    ['x', { payloadKind: 1, numberValue: 2, stringValue: 'High' }, { number: 2, string: 'High' }],
    ['x', { payloadKind: 2, number64Value: 9007199254740991n }, { number: 9007199254740991 }],
    ['x', { payloadKind: 2, number64Value: 9007199254740992n }, { number: 9007199254740992n }],
    ['x', { payloadKind: 2, number64Value: -1n }, { number: -1 }],
    ['real_time_clock', { payloadKind: 2, number64Value: -1n }, { number: 2 ** 64 }],
    ['zoom_value', { payloadKind: 2, number64Value: 9007199254740993n }, { number: 9007199254740992 }],
    ['x', { payloadKind: 2, number64Value: 7n, stringValue: 's' }, { number: 7, string: 's' }],
    ['device_status', { payloadKind: 5, deviceStatus: zero }, { string: '0x00 '.repeat(16) }],
    ['device_status', { payloadKind: 5, deviceStatus: [10, 255, ...zero.slice(2)] },
     { string: '0x0a 0xff ' + '0x00 '.repeat(14) }],
  ];
  for (const [name, answer, expected] of rows)
    assert.deepEqual(convert(name, answer), expected, `${name} ${JSON.stringify(answer, (k, v) => typeof v === 'bigint' ? `${v}n` : v)}`);
});

test('records: key order of every structured kind', () => {
  const keys = (value) => Object.keys(value);
  assert.deepEqual(keys(convert('x', { payloadKind: 3 }).location), ['x', 'y', 'z', 'power']);
  const flags = ['bp_far_end', 'bp_noise', 'bp_speaker', 'bp_voice_amp_signal', 'bp_voice_activity_detected'];
  assert.deepEqual(keys(convert('x', { payloadKind: 6 }).location_ex),
                   ['x', 'y', 'z', 'bp_level_smooth', 'bp_level_raw', ...flags]);
  const tdoa = convert('x', { payloadKind: 7 }).location_tdoa;
  assert.deepEqual(keys(tdoa), ['x', 'y', 'z', 'tdoa_x', 'tdoa_y', 'tdoa_z', 'bp_level_smooth', 'bp_level_raw',
                                ...flags]);
  assert.equal(tdoa.tdoa_x, 5);
  assert.equal(tdoa.tdoa_z, 0, 'tdoa_z is always 0');
  const limits = ['x_limit_left', 'x_limit_right', 'y_limit_near', 'y_limit_far', 'z_limit_down', 'z_limit_up'];
  assert.deepEqual(keys(convert('x', { payloadKind: 8 }).geometry),
                   [...limits, 'bar0_x', 'bar0_y', 'bar0_z', 'bar1_x', 'bar1_y', 'bar1_z', 'bar1_to_bar0_orientation']);
  const zone = convert('zone_definition_index0', { payloadKind: 9 });
  assert.deepEqual(keys(zone), ['point0', 'point1', 'point2', 'point3', 'point4', 'point5', 'point6', 'point7',
                                'bitShift', 'zonePriority', 'numberOfVertices']);
  assert.deepEqual(keys(zone.point3), ['x', 'y', 'z']);
  assert.deepEqual(keys(convert('room_dimensions', { payloadKind: 10 }).room_dimensions), limits);
  assert.deepEqual(keys(convert('calibrated_second_bar_info', { payloadKind: 10 }).room_dimensions),
                   ['bar1_x', 'bar1_y', 'bar1_z', 'bar1_to_bar0_orientation']);
  assert.deepEqual(convert('room_dimensions_internal', { payloadKind: 10 }), { room_dimensions: {} });
  assert.deepEqual(keys(convert('x', { payloadKind: 14 }).microphone_eq), ['low', 'mid', 'high']);
  const zep = convert('zep_geometry_info', { payloadKind: 16 }).zep_geometry_info;
  const placement = ['x', 'y', 'z', 'mount_type', 'orientation_to_bar0', 'wall_mount_gross', 'wall_mount_fine',
                     'ceiling_mount_gross', 'accelerometer', 'magnetometer'];
  assert.deepEqual(keys(zep), [...limits, 'bar0', 'bar1', 'bar2', 'bar3', 'pod0', 'pod1']);
  assert.deepEqual(keys(zep.bar0), placement.filter((k) => k !== 'orientation_to_bar0'));
  assert.deepEqual(keys(zep.pod1), placement);
  assert.deepEqual(keys(convert('zep_room_dimensions', { payloadKind: 17 }).room_dimensions), limits);
  assert.deepEqual(keys(convert('x', { payloadKind: 18 }).zep_component_geometry),
                   ['x', 'y', 'z', 'orientation_to_bar0', 'mount_type', 'wall_mount_gross', 'wall_mount_fine',
                    'ceiling_mount_gross', 'accelerometer', 'magnetometer']);
});

test('each location record answers its own flags, one bit each', () => {
  const flags = ['bp_far_end', 'bp_noise', 'bp_speaker', 'bp_voice_amp_signal', 'bp_voice_activity_detected'];
  const set = (record) => flags.filter((name) => record[name] === true);
  for (let bit = 0; bit < 5; ++bit) {
    // Each record carries a flag the other one does not.
    const other = (bit + 1) % 5;
    const answer = { locationExFlags: 1 << bit, locationTdoaFlags: 1 << other };
    assert.deepEqual(set(convert('x', { payloadKind: 6, ...answer }).location_ex), [flags[bit]], `kind 6 bit ${bit}`);
    assert.deepEqual(set(convert('x', { payloadKind: 7, ...answer }).location_tdoa), [flags[other]],
                     `kind 7 bit ${other}`);
  }
  // The speaker and the noise flag together; bits above the five are no flag.
  assert.deepEqual(set(convert('x', { payloadKind: 6, locationExFlags: 0xFFE6 }).location_ex),
                   ['bp_noise', 'bp_speaker']);
  assert.deepEqual(set(convert('x', { payloadKind: 7, locationTdoaFlags: 0x0006 }).location_tdoa),
                   ['bp_noise', 'bp_speaker']);
});

test('a Date is written as eight bytes, most significant first, to any name but the real-time clock', () => {
  const rows = [
    ['pan_value', new Date(0x0102030405), [0, 0, 0, 1, 2, 3, 4, 5]],
    ['x', new Date(2 ** 48 + 0xFE), [0, 1, 0, 0, 0, 0, 0, 0xFE]],
    ['x', new Date(-1), [255, 255, 255, 255, 255, 255, 255, 255]],
    ['x', new Date(1.9), [0, 0, 0, 0, 0, 0, 0, 1]],
    ['real_time_clock', new Date(Date.UTC(2026, 11, 13, 1, 2, 3, 456)), [2026, 12, 13, 1, 2, 3]],
  ];
  for (const [name, date, values] of rows)
    assert.deepEqual(sim.dateValues(name, date), values, `${name} ${date.getTime()}`);
});

test('orientation names, and what has no conversion', () => {
  const names = [0, 1, 2, 3, 9].map((o) => convert('geometry_info', { payloadKind: 8, orientation: o })
    .geometry.bar1_to_bar0_orientation);
  assert.deepEqual(names, ['SOUTH', 'EAST', 'NORTH', 'WEST', 9], 'a byte without a name stays a number');
  for (const kind of [4, 11, 12, 13, 15, 19, -1, 20])
    assert.equal(convert('x', { payloadKind: kind }), 'unknown payload type', `kind ${kind}`);
});
