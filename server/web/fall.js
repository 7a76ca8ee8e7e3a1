// The fall page: plays back the fall data the service recorded with the
// game's own physics. Nothing is simulated here; every frame is a pose the
// service sent.
import * as THREE from './three/three.module.min.js';
import { decodeFallData, poseAt } from './falldata.js';

const STEP_MS = 22; // round clock per physics step, as the game paces it
const SKY = 0x121416; // the game's night sky, a shade lighter
const GROUND = new THREE.Color(0.5, 0.45, 0.4);
// The game's follow camera: beside the flight, on the side the light comes
// from, far enough back that a sprawled figure fits.
const FOLLOW_OFFSET = new THREE.Vector3(-7.5, -3.2, 3.6);
const LOOK_RATE = 1 / 3; // per 22 ms tick
const STEP_CLEARANCE = 0.8;
// The light comes from where the game's does (-x, -y), but higher, so that
// the steps' treads are lit rather than in each other's shadow.
const SUN_FROM = new THREE.Vector3(-0.5, -1.2, 2.6);

const $ = (id) => document.getElementById(id);
const code = document.body.dataset.code;
const status = $('status');
const canvas = $('view');

function say(text) {
  status.textContent = text;
  status.hidden = !text;
}

function grouped(n) {
  return Math.round(n).toLocaleString('en-US');
}

function seconds(ms) {
  return `${(ms / 1000).toFixed(2)} s`;
}

// ---- scene -----------------------------------------------------------------

function buildScene(fall) {
  const scene = new THREE.Scene();
  scene.background = new THREE.Color(SKY);
  scene.fog = new THREE.Fog(SKY, 60, 160);
  scene.add(new THREE.HemisphereLight(0xeef2f6, 0x6a6058, 1.7));
  const sun = new THREE.DirectionalLight(0xffffff, 1.8);
  sun.position.copy(SUN_FROM).multiplyScalar(20);
  sun.castShadow = true;
  sun.shadow.mapSize.set(1024, 1024);
  // Without a bias, lit faces shadow themselves in stripes.
  sun.shadow.bias = -0.0005;
  sun.shadow.normalBias = 0.03;
  Object.assign(sun.shadow.camera, { left: -25, right: 25, top: 25, bottom: -25, near: 1, far: 120 });
  scene.add(sun);
  scene.add(sun.target);

  const ground = new THREE.Mesh(new THREE.PlaneGeometry(600, 600), new THREE.MeshLambertMaterial({ color: GROUND }));
  ground.receiveShadow = true;
  scene.add(ground);

  fall.header.stairs.forEach((box, i) => {
    const grey = i % 2 === 0 ? 0.75 : 0.65;
    const mesh = new THREE.Mesh(
      new THREE.BoxGeometry(...box.size),
      new THREE.MeshLambertMaterial({ color: new THREE.Color(grey, grey, grey) }),
    );
    mesh.position.set(...box.centre);
    mesh.receiveShadow = true;
    mesh.castShadow = true;
    scene.add(mesh);
  });

  const figure = new THREE.Group();
  const meshes = fall.header.bodies.map((b) => {
    let geometry;
    if (b.shape === 'ball') {
      geometry = new THREE.SphereGeometry(b.radius, 20, 14);
    } else if (b.shape === 'tube') {
      // A capped cylinder along the body's z axis (three's runs along y).
      geometry = new THREE.CapsuleGeometry(b.radius, b.length, 6, 16);
      geometry.rotateX(Math.PI / 2);
    } else {
      geometry = new THREE.BoxGeometry(...b.size);
    }
    const mesh = new THREE.Mesh(geometry, new THREE.MeshLambertMaterial({ color: 0xffffff }));
    mesh.castShadow = true;
    mesh.receiveShadow = true;
    figure.add(mesh);
    return mesh;
  });
  scene.add(figure);
  return { scene, sun, figure, meshes };
}

function applyFrame(view, fall, frame) {
  const quaternion = new THREE.Quaternion();
  view.meshes.forEach((mesh, b) => {
    const pose = poseAt(fall, b, frame);
    mesh.position.set(...pose.position);
    const [w, x, y, z] = pose.quaternion;
    mesh.quaternion.copy(quaternion.set(x, y, z, w));
    // The game's hit tint: white, red right after a hard hit.
    mesh.material.color.setRGB(1, 1 - pose.flash, 1 - pose.flash);
  });
}

function figureCentre(fall, frame) {
  const centre = new THREE.Vector3();
  let mass = 0;
  fall.header.bodies.forEach((b, i) => {
    const m = b.mass > 0 ? b.mass : 1;
    centre.addScaledVector(new THREE.Vector3(...poseAt(fall, i, frame).position), m);
    mass += m;
  });
  return mass > 0 ? centre.divideScalar(mass) : centre;
}

function floorUnder(stairs, x, y) {
  let top = 0;
  for (const box of stairs) {
    if (Math.abs(x - box.centre[0]) < box.size[0] / 2 + 0.5 && Math.abs(y - box.centre[1]) < box.size[1] / 2 + 0.5) {
      top = Math.max(top, box.centre[2] + box.size[2] / 2);
    }
  }
  return top;
}

// ---- page ------------------------------------------------------------------

async function load() {
  let response;
  try {
    response = await fetch(`/api/fall/${encodeURIComponent(code)}/data`);
  } catch {
    say('The fall could not be fetched: the service does not answer.');
    return;
  }
  if (!response.ok) {
    let message = `The fall could not be fetched (${response.status}).`;
    try {
      const answer = await response.json();
      if (answer.error) message = answer.error;
    } catch {
      // keep the plain message
    }
    say(message);
    return;
  }
  let fall;
  try {
    fall = decodeFallData(await response.arrayBuffer());
  } catch (error) {
    say(`The fall data cannot be read: ${error.message}.`);
    return;
  }
  start(fall);
}

function fillCard(fall) {
  const h = fall.header;
  $('score').textContent = grouped(h.score);
  let big = null;
  for (const impact of h.impacts) if (!big || impact.damage > big.damage) big = impact;
  $('biggest').textContent = big
    ? `${big.partName}, speed ${big.speed.toFixed(1)}, ${grouped(big.damage)} damage`
    : 'none';
  $('lowest').textContent = h.lowestStep <= 0 ? 'the ground' : `step ${h.lowestStep} of 12`;
  $('air').textContent = seconds(h.airTime);
}

function start(fall) {
  const h = fall.header;
  const last = fall.frames - 1;
  fillCard(fall);
  say('');

  let renderer;
  try {
    renderer = new THREE.WebGLRenderer({ canvas, antialias: true });
  } catch {
    say('This browser cannot draw 3D (WebGL is off or missing).');
    return;
  }
  renderer.shadowMap.enabled = true;
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  const view = buildScene(fall);
  const camera = new THREE.PerspectiveCamera(50, 1, 0.1, 400);
  camera.up.set(0, 0, 1);

  // Camera: the follow camera's point and offset, turned and scaled by hand.
  const look = figureCentre(fall, 0);
  let follow = true;
  let azimuth = 0; // radians added to the follow offset's heading
  let elevation = 0; // radians added to its pitch
  let zoom = 1;

  function placeCamera() {
    const offset = FOLLOW_OFFSET.clone();
    const radius = offset.length() * zoom;
    const heading = Math.atan2(offset.y, offset.x) + azimuth;
    const pitch = Math.min(1.45, Math.max(-0.2, Math.asin(offset.z / offset.length()) + elevation));
    const eye = new THREE.Vector3(
      look.x + radius * Math.cos(pitch) * Math.cos(heading),
      look.y + radius * Math.cos(pitch) * Math.sin(heading),
      look.z + radius * Math.sin(pitch),
    );
    eye.z = Math.max(eye.z, floorUnder(h.stairs, eye.x, eye.y) + STEP_CLEARANCE);
    camera.position.copy(eye);
    camera.lookAt(look);
    view.sun.target.position.copy(look);
    view.sun.position.copy(SUN_FROM).multiplyScalar(20).add(look);
  }

  function resize() {
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (canvas.width !== Math.floor(width * renderer.getPixelRatio()) || camera.aspect !== width / height) {
      renderer.setSize(width, height, false);
      camera.aspect = width / height;
      camera.updateProjectionMatrix();
    }
  }

  // Playback: frame is a whole step; clock runs in steps at the chosen speed.
  let frame = 0;
  let position = 0; // fractional steps played
  let playing = true;
  let speed = 1;
  let soundOn = false;
  let lastTime = null;
  let tickAccum = 0;
  const lastSound = [0, 0, 0];
  let nextImpact = 0;

  const playButton = $('play');
  playButton.disabled = false;
  const timeline = $('timeline');
  timeline.setAttribute('aria-valuemax', String(last));

  function render() {
    resize();
    placeCamera();
    renderer.render(view.scene, camera);
  }

  function showFrame(f, snap) {
    frame = Math.max(0, Math.min(last, f));
    applyFrame(view, fall, frame);
    if (snap && follow) look.copy(figureCentre(fall, frame));
    const ratio = last > 0 ? frame / last : 1;
    $('played').style.width = `${ratio * 100}%`;
    $('cursor').style.left = `${ratio * 100}%`;
    $('time').textContent = `${(frame * STEP_MS / 1000).toFixed(2)} / ${(last * STEP_MS / 1000).toFixed(2)} s`;
    timeline.setAttribute('aria-valuenow', String(frame));
    timeline.setAttribute('aria-valuetext', `step ${frame} of ${last}`);
  }

  function setPlaying(on) {
    playing = on && frame < last;
    if (on && frame >= last) {
      // Play again from the push.
      jump(0);
      playing = true;
    }
    playButton.textContent = playing ? 'Pause' : frame >= last ? 'Replay' : 'Play';
    lastTime = null;
  }

  function jump(f) {
    showFrame(f, true);
    position = frame;
    nextImpact = h.impacts.findIndex((i) => i.step > frame);
    if (nextImpact < 0) nextImpact = h.impacts.length;
    // The sound clocks as the fall has them at this step.
    lastSound.fill(0);
    for (const impact of h.impacts) {
      if (impact.step > frame) break;
      if (impact.clock >= lastSound[impact.group] + 250) lastSound[impact.group] = impact.clock;
    }
    if (frame >= last) setPlaying(false);
    render();
  }

  // Impacts, their sounds at their moments.
  let samples = null;
  let audio = null;
  async function loadSounds() {
    if (samples) return;
    samples = [[], [], []];
    try {
      const list = await (await fetch('/web/sounds.json')).json();
      audio = new AudioContext();
      await Promise.all(
        list.groups.map((names, g) =>
          Promise.all(
            names.map(async (url) => {
              try {
                const data = await (await fetch(url)).arrayBuffer();
                samples[g].push(await audio.decodeAudioData(data));
              } catch {
                // a sample that cannot be had is left out
              }
            }),
          ),
        ),
      );
    } catch {
      say('The sounds could not be loaded.');
    }
  }

  function playImpact(impact) {
    if (!soundOn || !audio) return;
    // As the game: at most one sound per group every 250 ms of round clock.
    const g = impact.group;
    if (impact.clock < lastSound[g] + 250) return;
    lastSound[g] = impact.clock;
    const pool = samples[g];
    if (!pool || pool.length === 0) return;
    const source = audio.createBufferSource();
    source.buffer = pool[Math.floor(Math.random() * pool.length)];
    const gain = audio.createGain();
    gain.gain.value = Math.min(1, 0.35 + impact.damage / 20000);
    source.connect(gain).connect(audio.destination);
    source.start();
  }

  function tick(now) {
    if (lastTime === null) lastTime = now;
    const elapsed = Math.min(250, now - lastTime);
    lastTime = now;
    if (playing) {
      position = Math.min(last, position + (elapsed * speed) / STEP_MS);
      const f = Math.floor(position);
      if (f !== frame) {
        showFrame(f, false);
        while (nextImpact < h.impacts.length && h.impacts[nextImpact].step <= frame) {
          playImpact(h.impacts[nextImpact]);
          nextImpact++;
        }
      }
      if (frame >= last) setPlaying(false);
    }
    if (follow) {
      // The look point closes a third of its way per 22 ms of game time.
      tickAccum += elapsed * (playing ? speed : 1);
      const centre = figureCentre(fall, frame);
      while (tickAccum >= STEP_MS) {
        look.lerp(centre, LOOK_RATE);
        tickAccum -= STEP_MS;
      }
    }
    render();
    requestAnimationFrame(tick);
  }

  // Controls.
  playButton.addEventListener('click', () => setPlaying(!playing));
  for (const button of document.querySelectorAll('[data-speed]')) {
    button.addEventListener('click', () => {
      speed = Number(button.dataset.speed);
      for (const other of document.querySelectorAll('[data-speed]')) {
        other.setAttribute('aria-pressed', String(other === button));
      }
    });
  }
  const followButton = $('follow');
  followButton.addEventListener('click', () => {
    follow = !follow;
    followButton.setAttribute('aria-pressed', String(follow));
  });
  const soundButton = $('sound');
  soundButton.addEventListener('click', async () => {
    soundOn = !soundOn;
    soundButton.setAttribute('aria-pressed', String(soundOn));
    soundButton.textContent = soundOn ? 'Sound: on' : 'Sound: off';
    if (soundOn) {
      await loadSounds();
      if (audio && audio.state === 'suspended') await audio.resume();
    }
  });
  $('copy').addEventListener('click', async () => {
    const button = $('copy');
    try {
      await navigator.clipboard.writeText(code);
      button.textContent = 'Copied';
    } catch {
      // Without the clipboard (a plain-http page elsewhere than here), the
      // code is selected for copying by hand.
      const range = document.createRange();
      range.selectNodeContents($('code'));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      button.textContent = 'Selected: press Ctrl+C';
    }
    setTimeout(() => {
      button.textContent = 'Copy';
    }, 2000);
  });

  // Timeline: a mark per damaging impact, its height the damage.
  const marks = $('marks');
  const tip = $('tip');
  const biggest = Math.max(1, ...h.impacts.map((i) => i.damage));
  for (const impact of h.impacts) {
    const mark = document.createElement('button');
    mark.type = 'button';
    mark.className = `mark group${impact.group}`;
    mark.style.left = `${(impact.step / Math.max(1, last)) * 100}%`;
    mark.style.height = `${Math.max(8, (impact.damage / biggest) * 100)}%`;
    const label = `${impact.partName}: ${grouped(impact.damage)} damage at ${seconds(impact.step * STEP_MS)}`;
    mark.setAttribute('aria-label', label);
    mark.dataset.step = String(impact.step);
    mark.addEventListener('mouseenter', () => {
      tip.textContent = label;
      tip.style.left = mark.style.left;
      tip.hidden = false;
    });
    mark.addEventListener('mouseleave', () => {
      tip.hidden = true;
    });
    mark.addEventListener('focus', () => {
      tip.textContent = label;
      tip.style.left = mark.style.left;
      tip.hidden = false;
    });
    mark.addEventListener('blur', () => {
      tip.hidden = true;
    });
    mark.addEventListener('click', (event) => {
      event.stopPropagation();
      jump(impact.step);
    });
    marks.appendChild(mark);
  }
  function stepAt(clientX) {
    const box = timeline.getBoundingClientRect();
    const ratio = Math.max(0, Math.min(1, (clientX - box.left) / box.width));
    return Math.round(ratio * last);
  }
  let dragging = false;
  timeline.addEventListener('pointerdown', (event) => {
    dragging = true;
    timeline.setPointerCapture(event.pointerId);
    jump(stepAt(event.clientX));
  });
  timeline.addEventListener('pointermove', (event) => {
    if (dragging) jump(stepAt(event.clientX));
  });
  timeline.addEventListener('pointerup', () => {
    dragging = false;
  });
  timeline.addEventListener('keydown', (event) => {
    const by = event.ctrlKey ? 45 : 1;
    if (event.key === 'ArrowLeft') jump(frame - by);
    else if (event.key === 'ArrowRight') jump(frame + by);
    else if (event.key === 'Home') jump(0);
    else if (event.key === 'End') jump(last);
    else return;
    event.preventDefault();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === ' ' && event.target === document.body) {
      setPlaying(!playing);
      event.preventDefault();
    }
  });

  // Orbit and zoom: drag to turn, wheel or pinch to zoom; touch alike.
  const pointers = new Map();
  let pinch = 0;
  canvas.addEventListener('pointerdown', (event) => {
    canvas.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
  });
  canvas.addEventListener('pointermove', (event) => {
    const before = pointers.get(event.pointerId);
    if (!before) return;
    const now = { x: event.clientX, y: event.clientY };
    pointers.set(event.pointerId, now);
    if (pointers.size === 1) {
      azimuth -= (now.x - before.x) * 0.008;
      elevation = Math.max(-1.2, Math.min(1.2, elevation + (now.y - before.y) * 0.006));
    } else if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      const distance = Math.hypot(a.x - b.x, a.y - b.y);
      if (pinch > 0) zoom = Math.max(0.3, Math.min(4, (zoom * pinch) / distance));
      pinch = distance;
    }
    if (!playing) render();
  });
  const release = (event) => {
    pointers.delete(event.pointerId);
    pinch = 0;
  };
  canvas.addEventListener('pointerup', release);
  canvas.addEventListener('pointercancel', release);
  canvas.addEventListener(
    'wheel',
    (event) => {
      zoom = Math.max(0.3, Math.min(4, zoom * Math.exp(event.deltaY * 0.001)));
      event.preventDefault();
      if (!playing) render();
    },
    { passive: false },
  );

  // What the browser tests read back: the page's own state, never a re-run.
  window.vkFall = {
    get frame() {
      return frame;
    },
    frames: fall.frames,
    score: h.score,
    get playing() {
      return playing;
    },
    positions: () => fall.header.bodies.map((_, b) => poseAt(fall, b, frame).position),
    // The figure's bodies on the canvas: for each, its centre in CSS pixels
    // and the canvas's colour there with the figure drawn and without it.
    sample() {
      const box = canvas.getBoundingClientRect();
      const gl = renderer.getContext();
      const ratio = renderer.getPixelRatio();
      const read = (points) => {
        renderer.render(view.scene, camera);
        return points.map(([x, y]) => {
          const pixel = new Uint8Array(4);
          gl.readPixels(Math.round(x * ratio), Math.round((box.height - y) * ratio), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
          return [...pixel];
        });
      };
      placeCamera();
      const points = view.meshes.map((mesh) => {
        const p = mesh.position.clone().project(camera);
        return [((p.x + 1) / 2) * box.width, ((1 - p.y) / 2) * box.height];
      });
      const withFigure = read(points);
      view.figure.visible = false;
      const without = read(points);
      view.figure.visible = true;
      render();
      return { points, withFigure, without };
    },
  };

  showFrame(0, true);
  document.body.classList.add('ready');
  requestAnimationFrame(tick);
}

load();
