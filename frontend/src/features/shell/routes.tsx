import type { ComponentType } from "react";
import { HomeScreen } from "@/features/home/home-screen";
import { InfoScreen } from "@/features/info/info-screen";
import { LicenseScreen } from "@/features/legal/license-screen";
import { PrivacyScreen } from "@/features/legal/privacy-screen";
import { LoginScreen } from "@/features/login/login-screen";
import { ServerListScreen } from "@/features/servers/server-list-screen";
import { SettingsScreen } from "@/features/settings/settings-screen";
import { SpeedTestScreen } from "@/features/speedtest/speed-test-screen";

export interface Route {
  screen: ComponentType;
  // true: signed-in users only; false: signed-out users only.
  needsSignIn: boolean;
  // Framed screens have a title; the sign-in screen has neither frame nor title.
  title?: string;
  back?: string;
}

export const routes: Record<string, Route> = {
  "/": { screen: HomeScreen, needsSignIn: true, title: "Home" },
  "/login": { screen: LoginScreen, needsSignIn: false },
  "/servers": { screen: ServerListScreen, needsSignIn: true, title: "Server List", back: "/" },
  "/speedtest": { screen: SpeedTestScreen, needsSignIn: true, title: "Speed Test", back: "/" },
  "/settings": { screen: SettingsScreen, needsSignIn: true, title: "Settings", back: "/" },
  "/info": { screen: InfoScreen, needsSignIn: true, title: "Info", back: "/" },
  "/privacy": { screen: PrivacyScreen, needsSignIn: true, title: "Privacy Policy", back: "/info" },
  "/license": {
    screen: LicenseScreen,
    needsSignIn: true,
    title: "License and Agreements",
    back: "/info",
  },
};
